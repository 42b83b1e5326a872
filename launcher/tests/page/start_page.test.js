'use strict';

// Drives the real start page in a headless Chromium. The shell's command
// bridge is replaced by a stub whose answers each test sets, and the page
// clock is paused where the 500 ms schedule matters, so nothing here waits on
// the wall clock except the one test that is about the real timer.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PAGE_FILE = path.join(__dirname, '..', '..', '..', 'src', 'index.html');
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];
const TICK_MS = 500;
const TEST_OPTIONS = { timeout: 60_000 };

const answer = (value) => ({ value });
const refuse = (error = 'backend not started') => ({ error });
const NEVER = { never: true };
const bridge = (port, status) => ({ get_backend_port: port, get_backend_status: status });
const backend = (state, message = null) => answer({ state, message });

const READY = bridge(answer(3003), backend('ready'));
const READY_TEXT = { status: '✓ Backend ready!', port: 'Running on localhost:3003' };

// Runs in the page before its own script, where the shell would inject its
// bridge. A command missing from the answers is refused the way an older
// shell refuses one it does not know.
function installBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.kivo = {
    invoke(cmd) {
      window.__calls.push(cmd);
      const reply = window.__answers[cmd];
      if (reply === undefined) return Promise.reject(new Error(`unknown command: ${cmd}`));
      if (reply.never) return new Promise(() => {});
      if ('error' in reply) return Promise.reject(new Error(reply.error));
      return Promise.resolve(structuredClone(reply.value));
    },
  };
}

let browser;
let server;
let pageUrl;
let opened = [];
const served = [];

before(async () => {
  server = http.createServer((req, res) => {
    // Chromium asks for a site icon on its own, whatever the page says; an
    // empty answer keeps that out of the page's console.
    if (req.url === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    served.push(req.url);
    if (req.url !== '/') {
      res.writeHead(404).end();
      return;
    }
    // Read on every request so the test always sees the file as it is now.
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(fs.readFileSync(PAGE_FILE));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  pageUrl = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

// Whatever a test is about, the page must never reach the network, throw, or
// leave a rejection unhandled.
afterEach(async () => {
  const done = opened;
  opened = [];
  for (const { context, requests, errors } of done) {
    await context.close();
    assert.deepEqual(requests, [pageUrl], 'the page requested something besides itself');
    assert.deepEqual(errors, [], 'the page reported errors');
  }
});

// Opens the page with the given bridge answers (none: no bridge at all). With
// `paused`, page time stands still from before the page's script runs until a
// test moves it with `tick`.
async function open({ answers, paused = true } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const session = { context, page, requests: [], errors: [] };
  opened.push(session);
  page.on('request', (request) => session.requests.push(request.url()));
  page.on('pageerror', (error) => session.errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') session.errors.push(message.text());
  });
  if (answers) await page.addInitScript(installBridge, answers);
  if (paused) {
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(2_000_000);
  }
  await page.goto(pageUrl);
  return {
    page,
    requests: session.requests,
    tick: (ms = TICK_MS) => page.clock.runFor(ms),
    setAnswers: (next) => page.evaluate((a) => (window.__answers = a), next),
    calls: () => page.evaluate(() => window.__calls),
    read: () =>
      page.evaluate(() => {
        const port = document.getElementById('port');
        return {
          status: document.getElementById('status').textContent,
          port: port.textContent,
          portElements: port.children.length,
          injected: window.__injected === true,
        };
      }),
  };
}

describe('start page', () => {
  it('says "Starting server..." until the first poll at 500 ms, then waits for the backend when there is no bridge', TEST_OPTIONS, async () => {
    const shown = await open();
    const waiting = { status: 'Starting backend...', port: '', portElements: 0, injected: false };
    assert.deepEqual(await shown.read(), { ...waiting, status: 'Starting server...' });
    await shown.tick(TICK_MS - 1);
    assert.equal((await shown.read()).status, 'Starting server...');
    await shown.tick(1);
    assert.deepEqual(await shown.read(), waiting);
    await shown.tick(3 * TICK_MS);
    assert.deepEqual(await shown.read(), waiting);
  });

  // Answers never given must not hold the timer back either.
  for (const [name, answers] of [
    ['answered', READY],
    ['never answered', bridge(NEVER, NEVER)],
  ]) {
    it(`asks for port and status together every 500 ms, first at 500 ms, when calls are ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers });
      assert.deepEqual(await shown.calls(), []);
      await shown.tick(TICK_MS - 1);
      assert.deepEqual(await shown.calls(), []);
      await shown.tick(1);
      const pair = ['get_backend_port', 'get_backend_status'];
      assert.deepEqual((await shown.calls()).sort(), pair);
      await shown.tick(3 * TICK_MS);
      const calls = await shown.calls();
      assert.equal(calls.length, 8);
      for (let i = 0; i < calls.length; i += 2) assert.deepEqual(calls.slice(i, i + 2).sort(), pair);
    });
  }

  const FAILURE = 'No available ports found (3001-3010)';
  const MARKUP = '<img src=x onerror="window.__injected = true">bad';
  // Each step sets the bridge's answers, lets one poll run, and reads both lines.
  const sequences = [
    ['a ready backend', [[READY, READY_TEXT]]],
    [
      'a refused poll after a good one changes only the status line',
      [
        [READY, READY_TEXT],
        [bridge(refuse(), backend('ready')), { status: 'Starting backend...', port: READY_TEXT.port }],
        [READY, READY_TEXT],
      ],
    ],
    [
      'a backend starting, ready, then starting again; only the status line follows',
      [
        [bridge(answer(3003), backend('starting')), { status: 'Starting backend...', port: '' }],
        [READY, READY_TEXT],
        [bridge(answer(3003), backend('starting')), { status: 'Starting backend...', port: READY_TEXT.port }],
      ],
    ],
    [
      'a backend that failed to start',
      [[bridge(answer(3003), backend('failed', FAILURE)), { status: '✗ Backend failed to start', port: FAILURE }]],
    ],
    [
      'a failure message holding markup',
      [[bridge(answer(3003), backend('failed', MARKUP)), { status: '✗ Backend failed to start', port: MARKUP }]],
    ],
    [
      'a failure without a message',
      [[bridge(answer(3003), backend('failed')), { status: '✗ Backend failed to start', port: '' }]],
    ],
    [
      'a refused port call, whatever the status says',
      [[bridge(refuse(), backend('failed', FAILURE)), { status: 'Starting backend...', port: '' }]],
    ],
    ['an older shell without the status command', [[{ get_backend_port: answer(3003) }, READY_TEXT]]],
    ['a status call that is refused', [[bridge(answer(3003), refuse('busy')), READY_TEXT]]],
  ];
  for (const [name, steps] of sequences) {
    it(`shows ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: {} });
      for (const [i, [answers, expected]] of steps.entries()) {
        await shown.setAnswers(answers);
        await shown.tick();
        assert.deepEqual(await shown.read(), { ...expected, portElements: 0, injected: false }, `after step ${i + 1}`);
      }
    });
  }

  it('keeps polling on the real timer after the backend is ready', TEST_OPTIONS, async (t) => {
    const shown = await open({ answers: READY, paused: false });
    await shown.page.waitForFunction(() => document.getElementById('status').textContent === '✓ Backend ready!');
    const WINDOW_MS = 2000;
    const calls = await shown.page.evaluate(async (windowMs) => {
      const from = window.__calls.length;
      await new Promise((resolve) => setTimeout(resolve, windowMs));
      return window.__calls.slice(from);
    }, WINDOW_MS);
    // Four polls fall in the window on an idle machine; a loaded one may
    // delay timers but never fires more than were due.
    const polls = calls.length / 2;
    t.diagnostic(`${polls} polls in ${WINDOW_MS} ms`);
    assert.ok(polls >= 2 && polls <= 6, `${polls} polls in ${WINDOW_MS} ms`);
    assert.equal(calls.filter((cmd) => cmd === 'get_backend_port').length, polls);
    assert.equal(calls.filter((cmd) => cmd === 'get_backend_status').length, polls);
    assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
  });

  it('keeps its markup and loads nothing but itself', TEST_OPTIONS, async () => {
    const servedBefore = served.length;
    const shown = await open({ answers: READY });
    await shown.tick(3 * TICK_MS);
    const shape = await shown.page.evaluate(() => {
      const meta = (selector) => document.querySelector(selector)?.getAttribute('content') ?? null;
      const loading = document.querySelectorAll('#app > .loading');
      const scripts = [...document.scripts];
      return {
        lang: document.documentElement.lang,
        doctype: document.doctype?.name ?? null,
        charset: document.characterSet,
        viewport: meta('meta[name="viewport"]'),
        title: document.title,
        appChildren: document.getElementById('app').children.length,
        loading: loading.length,
        lines: [...loading[0].children].map((el) => [el.tagName, el.id, el.getAttribute('style')]),
        heading: document.querySelector('.loading h1').textContent,
        scripts: scripts.map((s) => [s.type, s.src, s.parentElement.tagName]),
        scriptIsLast: document.body.lastElementChild === scripts[0],
        linked: [...document.querySelectorAll('[src], [href], link, iframe, object, embed')].length,
      };
    });
    assert.deepEqual(shape, {
      lang: 'en',
      doctype: 'html',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Wendra Node',
      appChildren: 1,
      loading: 1,
      lines: [
        ['H1', '', null],
        ['P', 'status', null],
        ['P', 'port', 'font-size: 0.9em; opacity: 0.7; margin-top: 1em'],
      ],
      heading: '\u{1F989} Wendra Server',
      scripts: [['module', '', 'BODY']],
      scriptIsLast: true,
      linked: 0,
    });
    assert.doesNotMatch(fs.readFileSync(PAGE_FILE, 'utf8'), /main\.ts|main\.js/);
    assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
    assert.deepEqual(shown.requests, [pageUrl]);
    assert.deepEqual(served.slice(servedBefore), ['/']);
  });
});
