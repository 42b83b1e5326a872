'use strict';

// Resolved from this plugin's own node_modules, so a successful describe()
// proves the launcher staged the plugin together with its dependencies.
const { greet } = require('tiny-greeting');

module.exports = {
  name: 'hello-plugin',
  describe() {
    return `${greet('Wendra')} (hello-plugin, using tiny-greeting)`;
  },
};
