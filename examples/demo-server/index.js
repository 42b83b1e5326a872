'use strict';

// Demo backend staged by the Wendra launcher. It only uses node's standard
// library so it can be staged as-is, without an install step.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const HOST = '127.0.0.1';
const NOT_SET = '(not set)';

function parsePort(raw) {
  // Number('') is 0 and Number(' 80 ') is 80, so insist on plain digits.
  if (typeof raw !== 'string' || !/^[0-9]{1,5}$/.test(raw)) return null;
  const port = Number(raw);
  return port >= 1 && port <= 65535 ? port : null;
}

function envOrNull(name) {
  const value = process.env[name];
  return value === undefined || value === '' ? null : value;
}

function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (ch) => ({
    '&': '&amp;',
    '<': '&lt;',
    '>': '&gt;',
    '"': '&quot;',
    "'": '&#39;',
  })[ch]);
}

function isDirectory(dir, entry) {
  if (entry.isDirectory()) return true;
  if (!entry.isSymbolicLink()) return false;
  try {
    return fs.statSync(path.join(dir, entry.name)).isDirectory();
  } catch {
    return false; // dangling link
  }
}

function readPackageJson(pluginDir) {
  let text;
  try {
    text = fs.readFileSync(path.join(pluginDir, 'package.json'), 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return { pkg: null, note: null };
    return { pkg: null, note: `package.json is unreadable: ${err.message}` };
  }
  try {
    const pkg = JSON.parse(text);
    if (pkg === null || typeof pkg !== 'object' || Array.isArray(pkg)) {
      return { pkg: null, note: 'package.json is invalid: not a JSON object' };
    }
    return { pkg, note: null };
  } catch (err) {
    return { pkg: null, note: `package.json is invalid: ${err.message}` };
  }
}

// Loading the plugin shows whether its own node_modules came along with it.
function loadPlugin(pluginDir) {
  try {
    const plugin = require(pluginDir);
    if (plugin && typeof plugin.describe === 'function') {
      return { description: String(plugin.describe()), loadError: null };
    }
    return { description: null, loadError: null };
  } catch (err) {
    return { description: null, loadError: err && err.message ? err.message : String(err) };
  }
}

function listPlugins(pluginsDir) {
  if (pluginsDir === null) return { plugins: [], error: null };
  let entries;
  try {
    entries = fs.readdirSync(pluginsDir, { withFileTypes: true });
  } catch (err) {
    const reason = err.code === 'ENOENT' ? 'directory does not exist' : err.message;
    return { plugins: [], error: `Cannot read plugins directory: ${reason}` };
  }

  const plugins = entries
    .filter((entry) => !entry.name.startsWith('.') && isDirectory(pluginsDir, entry))
    .map((entry) => entry.name)
    .sort()
    .map((dir) => {
      const pluginDir = path.resolve(pluginsDir, dir);
      const { pkg, note } = readPackageJson(pluginDir);
      const name = pkg && typeof pkg.name === 'string' && pkg.name !== '' ? pkg.name : dir;
      const version = pkg && typeof pkg.version === 'string' ? pkg.version : null;
      // A broken package.json would only make require() fail with a less helpful message.
      const loaded = note === null ? loadPlugin(pluginDir) : { description: null, loadError: null };
      return { dir, name, version, note, ...loaded };
    });
  return { plugins, error: null };
}

function renderPage(state, listing) {
  const show = (value) => escapeHtml(value === null ? NOT_SET : value);
  let pluginHtml;
  if (listing.error !== null) {
    pluginHtml = `<p class="error">${escapeHtml(listing.error)}</p>`;
  } else if (state.pluginsDir === null) {
    pluginHtml = '<p>No plugins directory was given.</p>';
  } else if (listing.plugins.length === 0) {
    pluginHtml = '<p>No plugins found.</p>';
  } else {
    const items = listing.plugins.map((p) => {
      let line = `<strong>${escapeHtml(p.name)}</strong>`;
      if (p.version !== null) line += ` ${escapeHtml(p.version)}`;
      if (p.name !== p.dir) line += ` <span class="dir">(${escapeHtml(p.dir)})</span>`;
      if (p.note !== null) line += `<br><span class="error">${escapeHtml(p.note)}</span>`;
      if (p.description !== null) line += `<br>${escapeHtml(p.description)}`;
      if (p.loadError !== null) {
        line += `<br><span class="error">Failed to load: ${escapeHtml(p.loadError)}</span>`;
      }
      return `      <li>${line}</li>`;
    });
    pluginHtml = `<ul>\n${items.join('\n')}\n    </ul>`;
  }

  return `<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Wendra demo server</title>
  <style>
    body { font-family: system-ui, sans-serif; margin: 2rem; color: #222; }
    h1 { color: #5a4bb0; }
    dt { font-weight: bold; margin-top: .5rem; }
    code { word-break: break-all; }
    .error { color: #b00020; }
    .dir { color: #666; }
  </style>
</head>
<body>
  <h1>Wendra demo server</h1>
  <dl>
    <dt>Port</dt><dd>${escapeHtml(state.port)}</dd>
    <dt>NODE_ENV</dt><dd>${show(state.nodeEnv)}</dd>
    <dt>Shared workspace</dt><dd><code>${show(state.sharedWorkspace)}</code></dd>
    <dt>Plugins directory</dt><dd><code>${show(state.pluginsDir)}</code></dd>
  </dl>
  <h2>Plugins</h2>
    ${pluginHtml}
</body>
</html>
`;
}

// What the demo keeps of its own in the user's workspace: the time of its
// last clean stop, written whole (a temporary file renamed into place). A
// backend killed instead of stopped leaves it as it was.
function recordStop(workspace, signal) {
  if (workspace === null) return;
  const file = path.join(workspace, 'demo-server-stopped.json');
  try {
    fs.writeFileSync(`${file}.tmp`, `${JSON.stringify({ signal, stoppedAt: new Date().toISOString() })}\n`);
    fs.renameSync(`${file}.tmp`, file);
  } catch (err) {
    process.stderr.write(`Cannot record the stop in ${file}: ${err.message}\n`);
  }
}

function main() {
  const port = parsePort(process.env.PORT);
  if (port === null) {
    const got = process.env.PORT === undefined ? 'it is not set' : `got ${JSON.stringify(process.env.PORT)}`;
    process.stderr.write(`Error: PORT must be an integer between 1 and 65535 (${got}).\n`);
    process.exit(2);
  }

  const state = {
    port,
    nodeEnv: envOrNull('NODE_ENV'),
    sharedWorkspace: envOrNull('SHARED_WORKSPACE_PATH'),
    pluginsDir: envOrNull('WENDRA_PLUGINS_DIR'),
  };

  const server = http.createServer((req, res) => {
    const send = (status, type, body) => {
      res.writeHead(status, {
        'Content-Type': `${type}; charset=utf-8`,
        'Content-Length': Buffer.byteLength(body),
        'Cache-Control': 'no-store',
      });
      res.end(body);
      process.stdout.write(`${req.method} ${req.url} ${status}\n`);
    };

    try {
      const pathname = req.url.split('?')[0];
      const readOnly = req.method === 'GET' || req.method === 'HEAD';
      if (readOnly && pathname === '/') {
        send(200, 'text/html', renderPage(state, listPlugins(state.pluginsDir)));
      } else if (readOnly && pathname === '/api/status') {
        const listing = listPlugins(state.pluginsDir);
        const body = {
          ok: true,
          port: state.port,
          nodeEnv: state.nodeEnv,
          sharedWorkspace: state.sharedWorkspace,
          pluginsDir: state.pluginsDir,
          pluginsError: listing.error,
          plugins: listing.plugins,
        };
        send(200, 'application/json', `${JSON.stringify(body, null, 2)}\n`);
      } else {
        send(404, 'text/plain', 'Not found\n');
      }
    } catch (err) {
      process.stderr.write(`Error handling ${req.method} ${req.url}: ${err && err.stack ? err.stack : err}\n`);
      if (!res.headersSent) send(500, 'text/plain', 'Internal server error\n');
      else res.destroy();
    }
  });

  server.on('error', (err) => {
    const reason = {
      EADDRINUSE: `port ${port} is already in use`,
      EACCES: `permission denied to listen on port ${port}`,
      EADDRNOTAVAIL: `address ${HOST} is not available`,
    }[err.code] || err.message;
    process.stderr.write(`Error: cannot listen on http://${HOST}:${port}: ${reason}\n`);
    process.exit(1);
  });

  let stopping = false;
  const stop = (signal) => {
    // A second signal means whoever sent it does not want to wait.
    if (stopping) process.exit(0);
    stopping = true;
    process.stdout.write(`Received ${signal}, shutting down\n`);
    recordStop(state.sharedWorkspace, signal);
    // close() alone would wait for keep-alive clients (e.g. an open browser tab) to go away.
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  // The launcher's stop: SIGTERM on Linux, a console break (SIGBREAK) on
  // Windows; then 5 seconds before everything this process started is killed.
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGBREAK', () => stop('SIGBREAK'));
  process.on('SIGINT', () => stop('SIGINT'));

  server.listen(port, HOST, () => {
    // Report the address actually bound, so a wrong bind is visible to the launcher.
    const { address, port: bound } = server.address();
    process.stdout.write(`Wendra demo server listening on http://${address}:${bound}\n`);
  });
}

main();
