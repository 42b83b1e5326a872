'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', 'index.js');
const BUILTIN_PLUGIN = path.join(__dirname, '..', 'plugins-builtin', 'hello-plugin');
const DEADLINE_MS = 10000;

// Characters that are legal in file names on every platform but still need escaping.
const ODD_DIR = "Ünïcødé & 'co'";
const ODD_NAME = '<script>alert("x")</script>';
const WORKSPACE = '/tmp/<b>work & "space"</b>';

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function childEnv(overrides) {
  const env = { ...process.env };
  for (const key of ['PORT', 'NODE_ENV', 'SHARED_WORKSPACE_PATH', 'WENDRA_PLUGINS_DIR']) delete env[key];
  return { ...env, ...overrides };
}

// Collects output and resolves waiters as soon as their pattern shows up, so
// nothing depends on fixed sleeps.
function startServer(env) {
  const child = spawn(process.execPath, [SERVER], { env: childEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (s) => { out.stdout += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { out.stderr += s; });
  const exited = new Promise((resolve) => {
    // 'close' rather than 'exit': it waits until stdout/stderr are drained.
    child.on('close', (code, signal) => resolve({ code, signal }));
  });

  const waitFor = (pattern) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`timed out waiting for ${pattern}; stdout=${out.stdout} stderr=${out.stderr}`));
    }, DEADLINE_MS);
    const check = () => {
      const match = out.stdout.match(pattern);
      if (match) { cleanup(); resolve(match); }
    };
    const onExit = () => {
      check();
      cleanup();
      reject(new Error(`server exited before ${pattern}; stdout=${out.stdout} stderr=${out.stderr}`));
    };
    function cleanup() {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.off('close', onExit);
    }
    child.stdout.on('data', check);
    child.once('close', onExit);
    check();
  });

  const exitWithin = () => Promise.race([
    exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('server did not exit in time')), DEADLINE_MS).unref()),
  ]);

  return { child, out, waitFor, exitWithin };
}

describe('running demo server', () => {
  let tmp;
  let server;
  let base;
  let port;

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'wendra-demo-'));
    const plugins = path.join(tmp, 'plugins');
    fs.cpSync(BUILTIN_PLUGIN, path.join(plugins, 'hello-plugin'), { recursive: true });
    fs.mkdirSync(path.join(plugins, 'broken'));
    fs.writeFileSync(path.join(plugins, 'broken', 'package.json'), '{ "name": "broken", ');
    fs.mkdirSync(path.join(plugins, ODD_DIR));
    fs.writeFileSync(path.join(plugins, ODD_DIR, 'package.json'), JSON.stringify({ name: ODD_NAME, version: '2.0.0' }));
    fs.writeFileSync(path.join(plugins, 'stray-file.txt'), 'not a plugin');

    port = await freePort();
    base = `http://127.0.0.1:${port}`;
    server = startServer({
      PORT: String(port),
      NODE_ENV: 'test-env',
      SHARED_WORKSPACE_PATH: WORKSPACE,
      WENDRA_PLUGINS_DIR: plugins,
    });
    const [, announced] = await server.waitFor(/^Wendra demo server listening on http:\/\/127\.0\.0\.1:(\d+)$/m);
    assert.equal(Number(announced), port);
  });

  after(() => {
    if (server && server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGKILL');
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('reports status and plugins as JSON', async () => {
    const res = await fetch(`${base}/api/status?x=1`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^application\/json/);
    const body = await res.json();
    assert.equal(body.ok, true);
    assert.equal(body.port, port);
    assert.equal(body.sharedWorkspace, WORKSPACE);
    assert.deepEqual(body.plugins.map((p) => [p.dir, p.name, p.version]), [
      ['broken', 'broken', null],
      ['hello-plugin', 'hello-plugin', '1.0.0'],
      [ODD_DIR, ODD_NAME, '2.0.0'],
    ]);

    const byDir = Object.fromEntries(body.plugins.map((p) => [p.dir, p]));
    assert.match(byDir.broken.note, /package\.json is invalid/);
    // Only works if the plugin's own node_modules was copied along with it.
    assert.equal(byDir['hello-plugin'].loadError, null);
    assert.match(byDir['hello-plugin'].description, /Hello, Wendra!/);
    await server.waitFor(/^GET \/api\/status\?x=1 200$/m);
  });

  it('renders an escaped UTF-8 HTML page', async () => {
    const res = await fetch(`${base}/`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/html; charset=utf-8/);
    const html = await res.text();
    for (const expected of [
      '<title>Wendra demo server</title>',
      `>${port}<`,
      'test-env',
      '/tmp/&lt;b&gt;work &amp; &quot;space&quot;&lt;/b&gt;',
      '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;',
      'Ünïcødé &amp; &#39;co&#39;',
      'Hello, Wendra!',
      'package.json is invalid',
    ]) {
      assert.ok(html.includes(expected), `page should contain ${expected}`);
    }
    assert.ok(!html.includes('<script>'), 'raw markup from plugin data must not reach the page');
    assert.ok(!html.includes('stray-file'), 'plain files are not plugins');
  });

  it('answers 404 for unknown routes and methods', async () => {
    for (const [method, route] of [['GET', '/nope'], ['POST', '/'], ['GET', '//api/status']]) {
      const res = await fetch(`${base}${route}`, { method });
      assert.equal(res.status, 404, `${method} ${route}`);
      await res.text();
    }
    await server.waitFor(/^POST \/ 404$/m);
  });

  it('exits with code 0 on SIGTERM', { skip: process.platform === 'win32' && 'no POSIX signals' }, async () => {
    // An idle keep-alive connection must not hold up the shutdown.
    const keepAlive = net.connect(port, '127.0.0.1');
    await new Promise((resolve) => keepAlive.once('connect', resolve));
    server.child.kill('SIGTERM');
    assert.deepEqual(await server.exitWithin(), { code: 0, signal: null });
    keepAlive.destroy();
  });
});

describe('stopping', { skip: process.platform === 'win32' && 'no POSIX signals' }, () => {
  it('records its clean stop in the shared workspace, whole', async () => {
    const workspace = fs.mkdtempSync(path.join(os.tmpdir(), `wendra-demo-${ODD_DIR}-`));
    try {
      const port = await freePort();
      const server = startServer({ PORT: String(port), SHARED_WORKSPACE_PATH: workspace });
      await server.waitFor(/^Wendra demo server listening/m);
      const before = Date.now();
      server.child.kill('SIGTERM');
      assert.deepEqual(await server.exitWithin(), { code: 0, signal: null });
      assert.deepEqual(fs.readdirSync(workspace), ['demo-server-stopped.json']);
      const record = JSON.parse(fs.readFileSync(path.join(workspace, 'demo-server-stopped.json'), 'utf8'));
      assert.equal(record.signal, 'SIGTERM');
      assert.ok(Date.parse(record.stoppedAt) >= before - 1000, record.stoppedAt);
    } finally {
      fs.rmSync(workspace, { recursive: true, force: true });
    }
  });

  it('still stops cleanly when the workspace cannot be written', async () => {
    const port = await freePort();
    const server = startServer({ PORT: String(port), SHARED_WORKSPACE_PATH: path.join(os.tmpdir(), 'wendra-demo-missing', 'x') });
    await server.waitFor(/^Wendra demo server listening/m);
    server.child.kill('SIGTERM');
    assert.deepEqual(await server.exitWithin(), { code: 0, signal: null });
    assert.match(server.out.stderr, /^Cannot record the stop in .*demo-server-stopped\.json: ENOENT/m);
  });
});

describe('startup failures', () => {
  let busy;
  before(async () => {
    busy = net.createServer();
    await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
  });
  after(() => busy.close());

  const cases = [
    { label: 'missing PORT', env: () => ({}), code: 2, stderr: /PORT.*not set/ },
    { label: 'non-numeric PORT', env: () => ({ PORT: '80abc' }), code: 2, stderr: /PORT must be an integer/ },
    { label: 'PORT 0', env: () => ({ PORT: '0' }), code: 2, stderr: /PORT must be an integer/ },
    { label: 'PORT out of range', env: () => ({ PORT: '65536' }), code: 2, stderr: /PORT must be an integer/ },
    { label: 'port in use', env: () => ({ PORT: String(busy.address().port) }), code: 1, stderr: /already in use/ },
  ];
  for (const c of cases) {
    it(c.label, async () => {
      const proc = startServer(c.env());
      const { code } = await proc.exitWithin();
      assert.equal(code, c.code, proc.out.stderr);
      assert.match(proc.out.stderr, c.stderr);
    });
  }
});
