// The page's `window.kivo.invoke`, one script for every engine. A call goes
// out as JSON text, {"id", "cmd", "args"}; its reply comes back as an object
// tagged with the call's id, {"id", "ok", "value"} or {"id", "ok", "error"}.
// Each engine gives only its channel: the source of a function that returns
// { listen(take), send(text) }, or nothing where the page has no way to the
// shell (then no `kivo` is defined). Inline: the Linux web view module is
// built without the rest of the shell.
#pragma once

#include <string>
#include <string_view>

namespace shell {

inline std::string page_bridge_script(std::string_view channel) {
  return std::string(R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'kivo')) return;
  const channel = ()JS") +
         std::string(channel) + R"JS()();
  if (!channel) return;
  const pending = new Map();
  let nextId = 1;
  channel.listen((reply) => {
    if (reply === null || typeof reply !== 'object') return;
    const entry = pending.get(reply.id);
    if (entry === undefined) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value); else entry.reject(new Error(String(reply.error)));
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let message;
    try {
      message = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) { reject(error); return; }
    pending.set(id, { resolve, reject });
    channel.send(message);
  });
  Object.defineProperty(window, 'kivo', { value: Object.freeze({ invoke }) });
})();)JS";
}

}  // namespace shell
