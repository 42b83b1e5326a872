'use strict';

// Drives the real start page in a headless Chromium. The shell's command
// bridge is replaced by a stub whose answers each test sets, and the page
// clock is paused where the 500 ms schedule matters, so nothing here waits on
// the wall clock except the one test that is about the real timer.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const PAGE_FILE = path.join(__dirname, '..', '..', '..', 'src', 'index.html');
// One screenshot of each state lands here for a person to look at.
const ARTIFACTS =
  process.env.WENDRA_PAGE_ARTIFACTS ?? path.join(__dirname, '..', '..', '..', 'build', 'test-artifacts', 'page');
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
// The window's size: the page has to be readable in it.
const WINDOW = { width: 300, height: 200 };

const answer = (value) => ({ value });
const refuse = (error = 'backend not started') => ({ error });
const NEVER = { never: true };
// An answer the test gives when it chooses to (see `release`).
const held = (value) => ({ held: true, value });
// The launcher's log, answered from the ring the stub keeps (see `open`).
const RING = { ring: true };
const bridge = (port, status, logs) => ({ get_backend_port: port, get_backend_status: status, get_backend_logs: logs });
const backend = (state, message = null) => answer({ state, message });

const READY = bridge(answer(3003), backend('ready'));
const READY_TEXT = { status: '✓ Backend ready!', port: 'Running on localhost:3003' };

// Where the launcher keeps its log, with what a user's name may bring into it.
const LOG_FILE = '/home/zoë/.local/state/dev.wendra.server/logs/wendra-server.log';
const WITH_LOG_FILE = { get_log_file: answer({ path: LOG_FILE }) };

// Runs in the page before its own script, where the shell would inject its
// bridge. A command missing from the answers is refused the way an older
// shell refuses one it does not know. The log command answers from a ring of
// entries as the launcher does: what follows `after`, the next sequence
// number, and how many entries after `after` have left the ring.
function installBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__sent = [];
  window.__afters = [];
  window.__ring = [];
  window.__seq = 0;
  window.__held = [];
  window.kivo = {
    invoke(cmd, args) {
      window.__calls.push(cmd);
      window.__sent.push([cmd, args ?? null]);
      const reply = window.__answers[cmd];
      if (reply === undefined) return Promise.reject(new Error(`unknown command: ${cmd}`));
      if (reply.never) return new Promise(() => {});
      if (reply.held) return new Promise((resolve) => window.__held.push(() => resolve(structuredClone(reply.value))));
      if ('error' in reply) return Promise.reject(new Error(reply.error));
      if (reply.ring) {
        const after = args.after;
        window.__afters.push(after);
        const entries = window.__ring.filter((entry) => entry.seq > after);
        const firstKept = window.__ring.length ? window.__ring[0].seq : window.__seq + 1;
        return Promise.resolve(
          structuredClone({
            entries,
            next: entries.length ? entries.at(-1).seq : after,
            dropped: Math.max(0, firstKept - 1 - after),
          }),
        );
      }
      return Promise.resolve(structuredClone(reply.value));
    },
  };
}

// Lets a test say whether the page is visible, as a hidden window's is not.
function installVisibility() {
  window.__visibility = 'visible';
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => window.__visibility });
  Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__visibility === 'hidden' });
}

// Takes the asynchronous clipboard away, leaving the copy command.
function removeClipboard() {
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
  window.__copied = [];
  document.addEventListener('copy', () => {
    const area = document.activeElement;
    window.__copied.push(area.value.slice(area.selectionStart, area.selectionEnd));
  });
}

// Collects the directives of the policy violations the page reports.
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(event.effectiveDirective));
}

// The policy the launcher sends with the page, worked out from the page the
// way the build does: a hash of the text of each inline script, and of each
// style element, in the order they come.
function pagePolicy(html) {
  const sources = (tag) => {
    const hashes = [...html.matchAll(new RegExp(`<${tag}\\b([^>]*)>([\\s\\S]*?)</${tag}>`, 'gi'))]
      .filter(([, attributes]) => !/\bsrc\s*=/i.test(attributes))
      .map(([, , text]) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`);
    return hashes.length ? hashes.join(' ') : "'none'";
  };
  return (
    `default-src 'none'; script-src ${sources('script')}; style-src ${sources('style')}; ` +
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
  );
}

// The page as the launcher serves it, under its policy, and the same with
// what an attacker who got markup into it would add.
const GUARDED = {
  '/guarded': '',
  '/guarded/script': '<script>window.__injected = true</script>',
  '/guarded/handler': '<img src=x onerror="window.__injected = true">',
};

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
    // Read on every request so the test always sees the file as it is now.
    const html = fs.readFileSync(PAGE_FILE, 'utf8');
    if (req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(html);
    } else if (Object.hasOwn(GUARDED, req.url)) {
      res.writeHead(200, {
        'content-type': 'text/html; charset=utf-8',
        'content-security-policy': pagePolicy(html),
      });
      res.end(html.replace('<body>', `<body>\n${GUARDED[req.url]}`));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  pageUrl = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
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
  for (const { context, url, requests, errors } of done) {
    await context.close();
    assert.deepEqual(requests, [url], 'the page requested something besides itself');
    assert.deepEqual(errors, [], 'the page reported errors');
  }
});

// Opens the page with the given bridge answers (none: no bridge at all). With
// `paused`, page time stands still from before the page's script runs until a
// test moves it with `tick`.
async function open({ answers, paused = true, viewport = WINDOW, permissions = [], init = [], at = '/' } = {}) {
  const context = await browser.newContext({ viewport, permissions });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const url = new URL(at, pageUrl).href;
  const session = { context, page, url, requests: [], failed: [], errors: [] };
  opened.push(session);
  page.on('request', (request) => session.requests.push(request.url()));
  page.on('requestfailed', (request) => session.failed.push([request.url(), request.failure()?.errorText]));
  page.on('pageerror', (error) => session.errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') session.errors.push(message.text());
  });
  if (answers) await page.addInitScript(installBridge, answers);
  for (const script of init) await page.addInitScript(script);
  if (paused) {
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(2_000_000);
  }
  await page.goto(url);
  return {
    page,
    requests: session.requests,
    failed: session.failed,
    // Errors a test expects, taken out of those that fail it.
    takeErrors: () => session.errors.splice(0),
    tick: (ms = TICK_MS) => page.clock.runFor(ms),
    // Gives every held answer.
    release: () => page.evaluate(() => window.__held.splice(0).forEach((give) => give())),
    setAnswers: (next) => page.evaluate((a) => (window.__answers = a), next),
    calls: () => page.evaluate(() => window.__calls),
    // Each call with what it sent.
    sent: () => page.evaluate(() => window.__sent),
    afters: () => page.evaluate(() => window.__afters),
    // Lines the backend writes: a text for standard output, [stream, text]
    // for either.
    write: (lines) =>
      page.evaluate((lines) => {
        for (const line of lines) {
          const [stream, text] = Array.isArray(line) ? line : ['stdout', line];
          window.__ring.push({ seq: ++window.__seq, stream, time: Date.now(), text });
        }
      }, lines),
    // The oldest entries leave the launcher's ring.
    drop: (count) => page.evaluate((count) => window.__ring.splice(0, count), count),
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
    // What the log shows, an entry at a time: its kind and its text.
    logLines: () =>
      page.evaluate(() =>
        [...document.getElementById('log').children].map((el) => [el.className, el.textContent]),
      ),
  };
}

// How far the log is from its end, and the text of the line at the top of
// its view.
// The log view once it has settled: a change of the log box's size is
// followed in the page's next frame (a resize observer), which a loaded
// machine may draw late, so the view is read again until it is at the end
// or a second has passed.
async function settledLogView(page) {
  const deadline = Date.now() + 1000;
  for (;;) {
    const view = await logView(page);
    if (view.fromEnd < 1 || Date.now() > deadline) return view;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function logView(page) {
  return page.evaluate(() => {
    const log = document.getElementById('log');
    const box = log.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + 10, box.top + 6)?.closest('#log > *');
    return {
      fromEnd: log.scrollHeight - log.scrollTop - log.clientHeight,
      scrollTop: log.scrollTop,
      topLine: top?.textContent,
    };
  });
}

// Scrolls the log by `by` pixels as the user would, and returns once the
// page has seen it.
function scrollLog(page, by) {
  return page.evaluate(
    (by) =>
      new Promise((resolve) => {
        const log = document.getElementById('log');
        log.addEventListener('scroll', resolve, { once: true });
        log.scrollTop = by === null ? log.scrollHeight : log.scrollTop + by;
      }),
    by === Infinity ? null : by,
  );
}

const numbered = (from, to, text = (i) => `line ${i}`) =>
  Array.from({ length: to - from + 1 }, (_, i) => text(from + i));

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
    assert.deepEqual(await shown.logLines(), []);
  });

  // The log file is asked for once, as the page loads; every poll asks for
  // port, status, log and the start at login at once, first at 500 ms. Each
  // is asked for once at a time: answers never given hold back the next
  // polls.
  const POLL = ['get_backend_port', 'get_backend_status', 'get_backend_logs', 'get_start_at_login'];
  for (const [name, answers, later] of [
    ['answered', { ...bridge(answer(3003), backend('ready'), RING), ...WITH_LOG_FILE, get_start_at_login: answer({ enabled: true }) }, POLL],
    ['never answered', { ...bridge(NEVER, NEVER, NEVER), get_log_file: NEVER, get_start_at_login: NEVER }, []],
  ]) {
    it(`asks for the log file once, then for port, status, log and start at login every 500 ms, first at 500 ms, when calls are ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers });
      assert.deepEqual(await shown.calls(), ['get_log_file']);
      await shown.tick(TICK_MS - 1);
      assert.deepEqual(await shown.calls(), ['get_log_file']);
      await shown.tick(1);
      assert.deepEqual(await shown.calls(), ['get_log_file', ...POLL]);
      await shown.tick(3 * TICK_MS);
      assert.deepEqual(await shown.calls(), ['get_log_file', ...POLL, ...later, ...later, ...later]);
    });
  }

  // A launcher slow to answer the status, or the port asked for with it, is
  // not asked again until it has answered; the log goes on meanwhile.
  for (const [name, answers] of [
    ['status', bridge(answer(3003), held({ state: 'ready', message: null }), RING)],
    ['port', bridge(held(3003), backend('ready'), RING)],
  ]) {
    it(`asks for the state once at a time while the ${name} call is unanswered`, TEST_OPTIONS, async () => {
      const shown = await open({ answers });
      const count = async () => {
        const calls = await shown.calls();
        return ['get_backend_port', 'get_backend_status', 'get_backend_logs'].map((cmd) => calls.filter((c) => c === cmd).length);
      };
      await shown.tick(4 * TICK_MS);
      assert.deepEqual(await count(), [1, 1, 4]);
      assert.equal((await shown.read()).status, 'Starting server...');
      await shown.release();
      await shown.page.waitForFunction(() => document.getElementById('status').textContent === '✓ Backend ready!');
      await shown.tick();
      assert.deepEqual(await count(), [2, 2, 5]);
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
    // The port is known long before the backend listens on it: without the
    // status, the page cannot say the backend is ready.
    [
      'a shell without the status command',
      [[{ get_backend_port: answer(3003) }, { status: "Cannot read the backend's status: unknown command: get_backend_status", port: '' }]],
    ],
    [
      'a ready backend whose status call is then refused, then answered again',
      [
        [READY, READY_TEXT],
        [bridge(answer(3003), refuse('busy')), { status: "Cannot read the backend's status: busy", port: '' }],
        [READY, READY_TEXT],
      ],
    ],
    [
      'a ready backend that stops, is restarted, starts and is ready on another port',
      [
        [READY, READY_TEXT],
        [bridge(answer(3003), backend('stopped', 'exit code 1')), { status: '■ Backend stopped', port: 'exit code 1' }],
        [bridge(answer(3003), backend('restarting')), { status: 'Restarting backend...', port: '' }],
        [bridge(answer(3004), backend('starting')), { status: 'Starting backend...', port: '' }],
        [bridge(answer(3004), backend('ready')), { status: '✓ Backend ready!', port: 'Running on localhost:3004' }],
      ],
    ],
    [
      'a backend ended by a signal, its message holding markup',
      [
        [bridge(answer(3003), backend('stopped', 'signal 9')), { status: '■ Backend stopped', port: 'signal 9' }],
        [bridge(answer(3003), backend('stopped', MARKUP)), { status: '■ Backend stopped', port: MARKUP }],
      ],
    ],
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

  // Only the status command says the backend is ready, however well the port
  // call answers; the page says what it cannot read and keeps asking.
  for (const [name, status, shows] of [
    ['is refused', refuse('busy'), 'busy'],
    ['answers an error', answer({ error: 'status unavailable' }), 'an answer the page does not know'],
    ['answers nothing', answer(null), 'an answer the page does not know'],
    ['answers a state the page does not know', backend('Ready'), 'an answer the page does not know'],
  ]) {
    it(`never says the backend is ready when the status call ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: bridge(answer(3003), status) });
      // Every text the status line takes, however briefly.
      await shown.page.evaluate(() => {
        const line = document.getElementById('status');
        window.__shown = [];
        new MutationObserver(() => window.__shown.push(line.textContent)).observe(line, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await shown.tick(4 * TICK_MS);
      assert.deepEqual([...new Set(await shown.page.evaluate(() => window.__shown))], [
        `Cannot read the backend's status: ${shows}`,
      ]);
      assert.equal((await shown.read()).port, '');
      assert.equal((await shown.calls()).filter((cmd) => cmd === 'get_backend_status').length, 4);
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
    const polls = calls.filter((cmd) => cmd === 'get_backend_port').length;
    t.diagnostic(`${polls} polls in ${WINDOW_MS} ms`);
    assert.ok(polls >= 2 && polls <= 6, `${polls} polls in ${WINDOW_MS} ms`);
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
        appChildren: [...document.getElementById('app').children].map((el) => el.className || el.id),
        loading: loading.length,
        lines: [...loading[0].children].map((el) => [el.tagName, el.id, el.getAttribute('role')]),
        heading: document.querySelector('.loading h1').textContent,
        copy: document.getElementById('copy').textContent,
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
      appChildren: ['loading', 'controls', 'logs'],
      loading: 1,
      lines: [
        ['H1', '', null],
        ['P', 'status', 'status'],
        ['P', 'port', null],
      ],
      heading: '\u{1F989} Wendra Server',
      copy: 'Copy log',
      scripts: [['', '', 'BODY']],
      scriptIsLast: true,
      linked: 0,
    });
    assert.doesNotMatch(fs.readFileSync(PAGE_FILE, 'utf8'), /main\.ts|main\.js/);
    assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
    assert.deepEqual(shown.requests, [pageUrl]);
    assert.deepEqual(served.slice(servedBefore), ['/']);
  });
});

describe('log view', () => {
  const LOGS = bridge(answer(3003), backend('ready'), RING);

  it('appends what each poll brings, asking from where the last answer ended; stderr lines are marked', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    await shown.write(['listening on 3003', ['stderr', 'warning: deprecated'], '']);
    await shown.tick();
    await shown.tick(); // nothing new
    await shown.write(['GET /', ['stderr', '  at main (index.js:1:1)']]);
    await shown.tick();
    assert.deepEqual(await shown.afters(), [0, 3, 3]);
    assert.deepEqual(await shown.logLines(), [
      ['line', 'listening on 3003'],
      ['line err', 'err warning: deprecated'],
      ['line', ''],
      ['line', 'GET /'],
      ['line err', 'err   at main (index.js:1:1)'],
    ]);
    // The mark is visible in itself, not a colour alone.
    const mark = await shown.page.evaluate(() => {
      const mark = document.querySelector('#log .err .mark');
      return { text: mark.textContent, width: mark.getBoundingClientRect().width };
    });
    assert.equal(mark.text, 'err');
    assert.ok(mark.width > 0);
  });

  it('shows an entry once however often an answer repeats it, and skips entries it cannot read', TEST_OPTIONS, async () => {
    const entry = (seq, text) => ({ seq, stream: 'stdout', time: 0, text });
    const shown = await open({ answers: LOGS });
    const answers = [
      { entries: [entry(1, 'one'), entry(2, 'two')], next: 2, dropped: 0 },
      { entries: [entry(1, 'one'), entry(2, 'two'), entry(3, 'three')], next: 3, dropped: 0 },
      { entries: [{ seq: '4', text: 'a string seq' }, null, entry(4, 'four')], next: 4, dropped: 0 },
      { entries: 'not a list', next: 99, dropped: 5 },
    ];
    for (const value of answers) {
      await shown.setAnswers({ ...LOGS, get_backend_logs: answer(value) });
      await shown.tick();
    }
    const texts = (await shown.logLines()).map(([, text]) => text);
    assert.deepEqual(texts, ['one', 'two', 'three', 'four']);
  });

  it('says where entries were dropped before the page got them', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    await shown.write(numbered(1, 10));
    await shown.drop(7);
    await shown.tick();
    await shown.write(numbered(11, 15));
    await shown.drop(5); // lines 8-10 were shown; 11 and 12 were not
    await shown.tick();
    await shown.write(numbered(16, 16));
    await shown.drop(1);
    await shown.tick();
    assert.deepEqual(await shown.logLines(), [
      ['note', '… 7 lines dropped'],
      ['line', 'line 8'],
      ['line', 'line 9'],
      ['line', 'line 10'],
      ['note', '… 2 lines dropped'],
      ['line', 'line 13'],
      ['line', 'line 14'],
      ['line', 'line 15'],
      ['line', 'line 16'],
    ]);
  });

  it('keeps the most recent 5,000 lines, counting the older ones in one note at the top', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    await shown.write(numbered(1, 4999));
    await shown.drop(2);
    await shown.tick();
    await shown.write(numbered(5000, 5002));
    await shown.tick();
    let lines = await shown.logLines();
    assert.equal(lines.length, 5001);
    assert.deepEqual(lines.slice(0, 2), [['note', '… 2 lines dropped'], ['line', 'line 3']]);
    await shown.write(numbered(5003, 5005));
    await shown.tick();
    lines = await shown.logLines();
    // The two dropped by the launcher, and lines 3 to 5 by the page.
    assert.deepEqual(lines.slice(0, 2), [['note', '… 5 lines dropped'], ['line', 'line 6']]);
    assert.deepEqual(lines.at(-1), ['line', 'line 5005']);
    assert.equal(lines.length, 5001);
  });

  it('follows the end as lines come', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    for (const [from, to] of [[1, 40], [41, 45], [46, 120]]) {
      await shown.write(numbered(from, to));
      await shown.tick();
      const view = await settledLogView(shown.page);
      assert.ok(view.fromEnd < 1, `lines up to ${to}: ${view.fromEnd} px from the end`);
      const last = await shown.page.evaluate(() => {
        const log = document.getElementById('log');
        const box = log.getBoundingClientRect();
        return document.elementFromPoint(box.left + 10, box.bottom - 10)?.textContent;
      });
      assert.equal(last, `line ${to}`);
    }
  });

  // Scrolled up, the line the user reads stays where it is, whether lines
  // come at the end or old ones leave at the top; back at the end, the view
  // follows again.
  for (const [name, first, more] of [
    ['lines are added', 60, 30],
    ['the oldest lines make way for new ones', 4990, 40],
  ]) {
    it(`does not move while the user has scrolled up and ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: LOGS });
      await shown.write(numbered(1, first));
      await shown.tick();
      await scrollLog(shown.page, -200);
      const before = await logView(shown.page);
      await shown.write(numbered(first + 1, first + more));
      await shown.tick();
      const during = await logView(shown.page);
      assert.equal(during.topLine, before.topLine);
      assert.ok(during.fromEnd > before.fromEnd);

      await scrollLog(shown.page, Infinity);
      await shown.write(numbered(first + more + 1, first + more + 5));
      await shown.tick();
      assert.ok((await logView(shown.page)).fromEnd < 1);
    });
  }

  const COPIED = 'listening on 3003\nerr boom <b>not bold</b>\n\tat x\n';
  for (const [name, init, copied] of [
    ['the clipboard', [], (page) => page.evaluate(() => navigator.clipboard.readText())],
    ['the copy command where there is no clipboard', [removeClipboard], (page) => page.evaluate(() => window.__copied.join('|'))],
  ]) {
    it(`copies the whole log with ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: LOGS, init, permissions: ['clipboard-read', 'clipboard-write'] });
      await shown.write(['listening on 3003', ['stderr', 'boom <b>not bold</b>'], '\tat x']);
      await shown.tick();
      // Scrolled away from most of it: the button still copies all.
      await shown.page.evaluate(() => (document.getElementById('log').scrollTop = 0));
      await shown.page.click('#copy');
      await shown.page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied');
      assert.equal(await copied(shown.page), COPIED);
      await shown.tick(1500);
      assert.equal(await shown.page.textContent('#copy'), 'Copy log');
    });
  }

  it('keeps a few MiB of text however long the lines, shows a long line cut and copies it whole', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS, permissions: ['clipboard-read', 'clipboard-write'] });
    // Lines of 1 MiB, the longest the launcher relays: four fit.
    const long = (i) => `${i}`.padEnd(1 << 20, 'x');
    await shown.write(['short', ...numbered(1, 5, long)]);
    await shown.tick();
    await shown.write([['stderr', long(6)]]);
    await shown.tick();
    const lines = await shown.logLines();
    const cut = 16384 + ' … 1,032,192 more characters'.length;
    assert.deepEqual(lines.map(([kind, text]) => [kind, text.slice(0, 6), text.length]), [
      ['note', '… 3 li', '… 3 lines dropped'.length],
      ['line', '3xxxxx', cut],
      ['line', '4xxxxx', cut],
      ['line', '5xxxxx', cut],
      ['line err', 'err 6x', 4 + cut],
    ]);
    await shown.page.click('#copy');
    await shown.page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied');
    const copied = await shown.page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `… 3 lines dropped\n${long(3)}\n${long(4)}\n${long(5)}\nerr ${long(6)}\n`);
  });

  it('lets the user select and copy part of the log', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    await shown.write(['first', ['stderr', 'second'], 'third']);
    await shown.tick();
    const selected = await shown.page.evaluate(() => {
      const lines = document.querySelectorAll('#log .line');
      const range = document.createRange();
      range.setStartBefore(lines[1]);
      range.setEndAfter(lines[2]);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    });
    assert.match(selected, /^err second\n+third\n?$/);
  });

  it('asks for nothing while the page is hidden', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS, init: [installVisibility] });
    const setVisibility = (state) =>
      shown.page.evaluate((state) => {
        window.__visibility = state;
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await setVisibility('hidden');
    await shown.write(['while hidden']);
    await shown.tick(10 * TICK_MS);
    assert.deepEqual(await shown.calls(), ['get_log_file']);
    await setVisibility('visible');
    await shown.tick();
    assert.deepEqual(await shown.calls(), ['get_log_file', 'get_backend_port', 'get_backend_status', 'get_backend_logs', 'get_start_at_login']);
    assert.deepEqual(await shown.logLines(), [['line', 'while hidden']]);
    await setVisibility('hidden');
    await shown.tick(10 * TICK_MS);
    assert.equal((await shown.calls()).length, 5);
  });

  // What any web site can make a backend log, by sending it a request.
  const HOSTILE = [
    `<img src=x onerror="window.__injected = true; window.kivo.invoke('process:execute', {program: 'binaries/node', args: ['-e', '1']})">`,
    '</pre><script>window.__injected = true</script>',
    '<a href="javascript:window.__injected = true">click me</a>',
    '<svg onload="window.__injected = true"></svg>&lt;escaped&gt;&amp;',
    '<style>#log { display: none }</style><button id="copy">fake</button>',
  ];

  it('keeps the direction a line sets to that line', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    // Hebrew first, then a right-to-left override left open at the end.
    await shown.write(['\u05E9\u05DC\u05D5\u05DD 3003', 'report\u202Etxt.exe', 'next line', ['stderr', '\u05D0 warning']]);
    await shown.tick();
    const layout = await shown.page.evaluate(() =>
      [...document.querySelectorAll('#log .line')].map((line) => {
        const text = [...line.childNodes].find((node) => node.nodeType === Node.TEXT_NODE && node.data.trim());
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 1);
        const first = range.getBoundingClientRect();
        const box = line.getBoundingClientRect();
        const mark = line.querySelector('.mark');
        // Where the line's first character stands: at its left or its right.
        return {
          starts: first.left - box.left < box.right - first.right ? 'left' : 'right',
          markFirst: mark ? mark.getBoundingClientRect().left <= first.left : null,
        };
      }),
    );
    assert.deepEqual(layout, [
      { starts: 'right', markFirst: null },
      { starts: 'left', markFirst: null },
      { starts: 'left', markFirst: null },
      // The mark, read first, makes the line left-to-right.
      { starts: 'left', markFirst: true },
    ]);
  });

  it('shows hostile lines as their literal text and creates nothing from them', TEST_OPTIONS, async () => {
    const shown = await open({ answers: LOGS });
    await shown.write([...HOSTILE.slice(0, 3), ...HOSTILE.slice(3).map((text) => ['stderr', text])]);
    await shown.tick();
    await shown.page.click('#log .line:nth-child(3)');
    await shown.tick(5 * TICK_MS);
    const elements = await shown.page.evaluate(() =>
      [...document.querySelectorAll('#log *')].map((el) => `${el.tagName}.${el.className}`),
    );
    assert.deepEqual(elements, ['DIV.line', 'DIV.line', 'DIV.line', 'DIV.line err', 'SPAN.mark', 'DIV.line err', 'SPAN.mark']);
    assert.deepEqual((await shown.logLines()).map(([, text]) => text), [
      ...HOSTILE.slice(0, 3),
      ...HOSTILE.slice(3).map((text) => `err ${text}`),
    ]);
    assert.equal((await shown.read()).injected, false);
    assert.ok(!(await shown.calls()).includes('process:execute'));
    assert.equal(await shown.page.evaluate(() => document.querySelectorAll('#copy, style, script').length), 3);
  });
});

// Decodes a screenshot in a page of its own and returns the pixels of one
// column, top to bottom, as [r, g, b].
async function column(png, x) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(
      async ({ data, x }) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const pixels = context.getImageData(x, 0, 1, image.height).data;
        const rows = [];
        for (let i = 0; i < pixels.length; i += 4) rows.push([pixels[i], pixels[i + 1], pixels[i + 2]]);
        return rows;
      },
      { data: png.toString('base64'), x },
    );
  } finally {
    await page.close();
  }
}

describe('page layout', () => {
  // A failure naming a 176-character installation path.
  const INSTALL = `/home/wendra-user/${'Programs/Wendra-Server-Installation-'.repeat(4)}`.padEnd(176, 'x');
  assert.equal(INSTALL.length, 176);
  const LONG_FAILURE = `Server entry point not found: ${INSTALL}/resources/server-dist/index.js`;
  // A line with nowhere to break, as a minified stack trace has.
  const UNBROKEN = `at${'/node_modules/some-package/dist/index.min.js:1:23456'.repeat(8)}`;
  const states = [
    ['starting', bridge(answer(3001), backend('starting'), RING), { status: 'Starting backend...', port: '' }],
    ['ready', bridge(answer(3001), backend('ready'), RING), { status: '✓ Backend ready!', port: 'Running on localhost:3001' }],
    ['failed', bridge(answer(3001), backend('failed', LONG_FAILURE), RING), { status: '✗ Backend failed to start', port: LONG_FAILURE }],
    ['stopped', bridge(answer(3001), backend('stopped', 'exit code 1'), RING), { status: '■ Backend stopped', port: 'exit code 1' }],
    ['restarting', bridge(answer(3001), backend('restarting'), RING), { status: 'Restarting backend...', port: '' }],
    ['ready-800x600', bridge(answer(3001), backend('ready'), RING), { status: '✓ Backend ready!', port: 'Running on localhost:3001' }, { width: 800, height: 600 }],
  ];
  for (const [name, answers, expected, viewport = WINDOW] of states) {
    it(`shows ${name} readable at ${viewport.width}x${viewport.height}, every text wrapped, colours intact when scrolled`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: { ...answers, ...WITH_LOG_FILE }, viewport });
      await shown.write([
        'Server listening on http://127.0.0.1:3001',
        ['stderr', 'Error: something went wrong'],
        ['stderr', UNBROKEN],
        'GET /api/health 200',
      ]);
      await shown.tick();
      assert.deepEqual(await shown.read(), { ...expected, portElements: 0, injected: false });
      const layout = await shown.page.evaluate(() => {
        const within = (el) => {
          const box = el.getBoundingClientRect();
          return box.left >= 0 && box.right <= innerWidth;
        };
        const log = document.getElementById('log');
        const texts = [...document.querySelectorAll('h1, p, #toolbar > *, #log > *')];
        return {
          pageScrollsSideways: document.documentElement.scrollWidth > innerWidth,
          logScrollsSideways: log.scrollWidth > log.clientWidth,
          outside: texts.filter((el) => !within(el)).map((el) => el.id || el.textContent.slice(0, 20)),
          headingInView: document.querySelector('h1').getBoundingClientRect().top >= 0,
          logHeight: log.clientHeight,
          lineHeight: parseFloat(getComputedStyle(log).lineHeight),
          pageScrolls: document.documentElement.scrollHeight > innerHeight,
        };
      });
      assert.equal(layout.pageScrollsSideways, false);
      assert.equal(layout.logScrollsSideways, false);
      assert.deepEqual(layout.outside, []);
      assert.equal(layout.headingInView, true);
      // At least three lines of the log show, and in a larger window the
      // log takes most of the room.
      assert.ok(layout.logHeight >= 3 * layout.lineHeight, `log ${layout.logHeight} px high`);
      if (viewport !== WINDOW) assert.ok(layout.logHeight > viewport.height / 2, `log ${layout.logHeight} px high`);

      const shots = [['', await shown.page.screenshot()]];
      if (layout.pageScrolls) {
        await shown.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        shots.push(['-scrolled', await shown.page.screenshot()]);
      }
      for (const [suffix, png] of shots) {
        fs.writeFileSync(path.join(ARTIFACTS, `${name}${suffix}.png`), png);
        // The page's margin, left of everything: the background, never white.
        const white = (await column(png, 2)).filter(([r, g, b]) => r > 220 && g > 220 && b > 220);
        assert.equal(white.length, 0, `${name}${suffix}: ${white.length} white pixels at the left edge`);
      }
    });
  }

  // The window as a failed start shows it, and as the tray's "Show Logs"
  // opens it: the toolbar sits above the log, never over a line of it.
  for (const [name, viewport, status, least] of [
    ['failed start', WINDOW, backend('failed', 'No available ports found (3001-3010)'), 3],
    ['show logs', { width: 760, height: 520 }, backend('ready'), 20],
  ]) {
    const size = `${viewport.width}x${viewport.height}`;
    it(`keeps the toolbar clear of the log and shows ${least} lines or more at ${size} (${name})`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: { ...bridge(answer(3001), status, RING), ...WITH_LOG_FILE }, viewport });
      await shown.write(numbered(1, 100, (i) => `GET /api/health 200 ${i}`));
      await shown.tick();
      await settledLogView(shown.page);
      fs.writeFileSync(path.join(ARTIFACTS, `toolbar-${size}.png`), await shown.page.screenshot());
      const layout = await shown.page.evaluate(() => {
        const log = document.getElementById('log');
        const area = log.getBoundingClientRect();
        const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const tools = ['copy', 'open-folder', 'logfile'].map((id) => {
          const el = document.getElementById(id);
          const box = el.getBoundingClientRect();
          const middle = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
          return { id, shown: box.width > 0 && box.height > 0, onTop: el.contains(middle), overLog: overlaps(box, area) };
        });
        // Lines whole in the log's box and in the window.
        const bottom = Math.min(area.bottom, innerHeight);
        const lines = [...log.children].filter((line) => {
          const box = line.getBoundingClientRect();
          return box.top >= area.top && box.bottom <= bottom;
        });
        return { tools, lines: lines.length };
      });
      assert.deepEqual(layout.tools, ['copy', 'open-folder', 'logfile'].map((id) => ({ id, shown: true, onTop: true, overLog: false })));
      assert.ok(layout.lines >= least, `${layout.lines} lines in view`);
    });
  }
});

describe('controls', () => {
  const controls = (more = {}) => ({ ...READY, get_backend_logs: RING, get_start_at_login: answer({ enabled: true }), ...more });
  const note = (page) => page.locator('#control-note').evaluate((el) => ({ text: el.textContent, elements: el.children.length, visible: el.checkVisibility() }));
  const sentOf = async (shown, command) => (await shown.sent()).filter(([cmd]) => cmd === command);

  // Every control as a screen reader finds it: by its role and its label.
  it('offers each control by its role and name, in the keyboard order, with Open in Browser first', TEST_OPTIONS, async () => {
    const shown = await open({ answers: controls() });
    await shown.tick();
    const { page } = shown;
    await page.getByRole('switch', { name: 'Start at Login' }).waitFor();
    const order = [];
    await page.keyboard.press('Tab');
    for (let i = 0; i < 4; i++) {
      order.push(await page.evaluate(() => document.activeElement.id));
      await page.keyboard.press('Tab');
    }
    assert.deepEqual(order, ['open-browser', 'restart', 'start-at-login', 'quit']);
    for (const name of ['Open in Browser', 'Restart Server', 'Quit Wendra Server']) {
      assert.ok(await page.getByRole('button', { name, exact: true }).isVisible(), name);
    }
  });

  // Only a ready backend has an address worth opening.
  for (const [state, shownButton] of [
    ['starting', false],
    ['ready', true],
    ['failed', false],
    ['stopped', false],
    ['restarting', false],
  ]) {
    it(`${shownButton ? 'shows' : 'hides'} Open in Browser while the backend is ${state}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: controls({ get_backend_status: backend(state, state === 'failed' ? 'x' : null) }) });
      await shown.tick();
      assert.equal(await shown.page.locator('#open-browser').isVisible(), shownButton);
      assert.ok(await shown.page.locator('#restart').isVisible());
      assert.ok(await shown.page.locator('#quit').isVisible());
    });
  }

  // A refusal is said until the next control is used; markup in it stays text.
  for (const [label, command, failure] of [
    ['Open in Browser', 'open_in_browser', 'Could not open the browser'],
    ['Restart Server', 'restart_server', 'Could not restart the server'],
    ['Quit Wendra Server', 'quit', 'Could not quit'],
  ]) {
    it(`calls ${command} for ${label}, and says why when the launcher refuses`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: controls({ [command]: refuse('<b>not now</b>') }) });
      await shown.tick();
      const button = shown.page.getByRole('button', { name: label, exact: true });
      await button.click();
      await shown.page.waitForFunction(() => document.getElementById('control-note').textContent !== '');
      assert.deepEqual(await note(shown.page), { text: `${failure}: <b>not now</b>`, elements: 0, visible: true });
      await shown.setAnswers(controls({ [command]: answer(null) }));
      // The keyboard presses it as the mouse does.
      await button.focus();
      await shown.page.keyboard.press('Enter');
      await shown.page.waitForFunction((cmd) => window.__calls.filter((c) => c === cmd).length === 2, command);
      await shown.page.waitForFunction(() => document.getElementById('control-note').textContent === '');
      assert.deepEqual(await sentOf(shown, command), [[command, null], [command, null]]);
    });
  }

  it('shows start at login as stored, changes it, and follows a change made elsewhere', TEST_OPTIONS, async () => {
    const shown = await open({ answers: controls({ set_start_at_login: answer({ enabled: false }) }) });
    const loginSwitch = shown.page.getByRole('switch', { name: 'Start at Login' });
    // Not yet read: not offered.
    assert.equal(await loginSwitch.isDisabled(), true);
    await shown.tick();
    await shown.page.waitForFunction(() => !document.getElementById('start-at-login').disabled);
    assert.equal(await loginSwitch.isChecked(), true);
    await loginSwitch.focus();
    await shown.page.keyboard.press('Space');
    await shown.page.waitForFunction(() => window.__calls.includes('set_start_at_login'));
    await shown.page.waitForFunction(() => !document.getElementById('start-at-login').disabled);
    assert.deepEqual(await sentOf(shown, 'set_start_at_login'), [['set_start_at_login', { enabled: false }]]);
    assert.equal(await loginSwitch.isChecked(), false);
    // The tray's item or the desktop's settings turn it on again.
    await shown.setAnswers(controls({ get_start_at_login: answer({ enabled: true }) }));
    await shown.tick();
    await shown.page.waitForFunction(() => document.getElementById('start-at-login').checked);
    assert.deepEqual(await note(shown.page), { text: '', elements: 0, visible: false });
  });

  it('keeps the switch as stored when the change fails, and says why; a setting it cannot read is not offered', TEST_OPTIONS, async () => {
    const shown = await open({ answers: controls({ get_start_at_login: answer({ enabled: false }), set_start_at_login: refuse('~/.config is read-only') }) });
    await shown.tick();
    await shown.page.waitForFunction(() => !document.getElementById('start-at-login').disabled);
    await shown.page.getByRole('switch', { name: 'Start at Login' }).click();
    await shown.page.waitForFunction(() => document.getElementById('control-note').textContent !== '');
    assert.deepEqual(await note(shown.page), { text: 'Could not turn start at login on: ~/.config is read-only', elements: 0, visible: true });
    assert.equal(await shown.page.locator('#start-at-login').isChecked(), false);

    await shown.setAnswers(controls({ get_start_at_login: refuse('no HOME') }));
    await shown.tick();
    await shown.page.waitForFunction(() => document.getElementById('start-at-login').disabled);
    assert.equal(await shown.page.locator('#start-at-login').getAttribute('title'), 'Cannot read the setting: no HOME');
  });
});

describe('log file', () => {
  const withLogFile = (reply, more = {}) => ({ ...bridge(answer(3003), backend('ready'), RING), get_log_file: reply, ...more });
  const folderButton = (page) => page.locator('#open-folder');

  // Paths as users' names and systems make them; one holds markup, which
  // must stay text.
  for (const file of [
    LOG_FILE,
    `/home/o'brien/"quoted" & spaced/wendra server.log`,
    String.raw`C:\Users\Zoë\AppData\Local\dev.wendra.server\logs\wendra-server.log`,
    '/srv/<b>x</b>/wendra-server.log',
  ]) {
    it(`shows the path ${file} whole, as text the user can select`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: withLogFile(answer({ path: file })) });
      await shown.page.waitForFunction(() => !document.getElementById('logfile').hidden);
      const shownPath = await shown.page.evaluate(() => {
        const el = document.getElementById('logfile');
        return { text: el.textContent, title: el.title, elements: el.querySelectorAll('*').length, select: getComputedStyle(el).userSelect };
      });
      assert.deepEqual(shownPath, { text: file, title: file, elements: 1, select: 'text' });
      assert.ok(await folderButton(shown.page).isVisible());
      // However it is elided, a triple click takes the whole path.
      await shown.page.click('#logfile', { clickCount: 3 });
      assert.equal((await shown.page.evaluate(() => getSelection().toString())).replace(/\n+$/, ''), file);
    });
  }

  for (const [name, reply] of [
    ['there is no log file', answer({ path: null })],
    ['the call answers nothing', answer(null)],
    ['the call is refused', refuse('no such command')],
  ]) {
    it(`shows no path and no folder button when ${name}, and the rest works`, TEST_OPTIONS, async () => {
      const shown = await open({ answers: withLogFile(reply) });
      await shown.write(['listening on 3003']);
      await shown.tick();
      assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
      assert.deepEqual(await shown.logLines(), [['line', 'listening on 3003']]);
      assert.equal(await shown.page.locator('#logfile').isVisible(), false);
      assert.equal(await folderButton(shown.page).isVisible(), false);
      assert.ok(await shown.page.locator('#copy').isVisible());
    });
  }

  it('opens the folder through the launcher, says why when it cannot, and clears that on the next try', TEST_OPTIONS, async () => {
    const note = (page) => page.evaluate(() => {
      const el = document.getElementById('folder-note');
      return { text: el.textContent, elements: el.children.length, visible: el.checkVisibility() };
    });
    const shown = await open({ answers: withLogFile(answer({ path: LOG_FILE }), { open_log_folder: answer(null) }) });
    await folderButton(shown.page).click();
    await shown.page.waitForFunction(() => window.__calls.includes('open_log_folder'));
    assert.deepEqual(await note(shown.page), { text: '', elements: 0, visible: false });

    await shown.setAnswers(withLogFile(answer({ path: LOG_FILE }), { open_log_folder: refuse('xdg-open: <b>no</b> file manager') }));
    await folderButton(shown.page).click();
    await shown.page.waitForFunction(() => document.getElementById('folder-note').textContent !== '');
    assert.deepEqual(await note(shown.page), {
      text: 'Could not open the log folder: xdg-open: <b>no</b> file manager',
      elements: 0,
      visible: true,
    });
    // The note stays, and the log goes on beside it.
    await shown.write(['after the note']);
    await shown.tick(4 * TICK_MS);
    assert.equal((await note(shown.page)).visible, true);
    assert.deepEqual(await shown.logLines(), [['line', 'after the note']]);

    await shown.setAnswers(withLogFile(answer({ path: LOG_FILE }), { open_log_folder: answer(null) }));
    await folderButton(shown.page).click();
    await shown.page.waitForFunction(() => window.__calls.filter((cmd) => cmd === 'open_log_folder').length === 3);
    await shown.page.waitForFunction(() => document.getElementById('folder-note').textContent === '');
    assert.equal((await note(shown.page)).visible, false);
    assert.equal((await shown.calls()).filter((cmd) => cmd === 'get_log_file').length, 1);
  });
});

describe('contrast', () => {
  // The gradient's light end is the worst point behind light text, its dark
  // end behind dark text.
  const GRADIENT_ENDS = [[0x66, 0x7e, 0xea], [0x76, 0x4b, 0xa2]];
  const MINIMUM = 4.5;
  const withLogFile = (answers) => ({ ...answers, ...WITH_LOG_FILE });

  // Each state, what it does to get there, and the texts it must show.
  const TOOLBAR = ['#copy', '#open-folder', '#logfile > span'];
  const CONTROLS = ['#restart', '#controls > label', '#quit'];
  const states = [
    ['starting, no output yet', bridge(answer(3001), backend('starting'), RING), null, ['.loading > h1', '#status', '#log::before', ...TOOLBAR, ...CONTROLS]],
    ['ready', bridge(answer(3001), backend('ready'), RING), null, ['#status', '#port', '#open-browser', ...CONTROLS]],
    [
      'a refused restart',
      { ...bridge(answer(3001), backend('ready'), RING), restart_server: refuse('a restart is already running') },
      async (shown) => {
        await shown.page.click('#restart');
        await shown.page.waitForFunction(() => document.getElementById('control-note').textContent !== '');
      },
      ['#control-note', ...CONTROLS],
    ],
    ['failed with a message', bridge(answer(3001), backend('failed', 'No available ports found (3001-3010)'), RING), null, ['#status', '#port']],
    ['stopped', bridge(answer(3001), backend('stopped', 'exit code 1'), RING), null, ['#status', '#port']],
    ['the status unreadable', bridge(answer(3001), refuse('busy'), RING), null, ['#status']],
    [
      'a log of both streams after dropped lines',
      bridge(answer(3001), backend('ready'), RING),
      async (shown) => {
        await shown.write(['old', 'older', 'GET / 200', ['stderr', 'Error: boom'], '  at main']);
        await shown.drop(2);
      },
      ['.note', '.line', '.line.err', '.mark'],
    ],
    [
      'a refused open of the log folder',
      { ...bridge(answer(3001), backend('ready'), RING), open_log_folder: refuse('no file manager') },
      async (shown) => {
        await shown.page.click('#open-folder');
        await shown.page.waitForFunction(() => document.getElementById('folder-note').textContent !== '');
      },
      ['#folder-note', ...TOOLBAR],
    ],
  ];

  for (const [name, answers, reach, expected] of states) {
    it(`keeps every text at ${MINIMUM}:1 or more against what is behind it: ${name}`, TEST_OPTIONS, async (t) => {
      const shown = await open({ answers: withLogFile(answers) });
      await shown.page.waitForFunction(() => !document.getElementById('logfile').hidden);
      if (reach) await reach(shown);
      await shown.tick();
      const texts = await shown.page.evaluate(measureContrast, GRADIENT_ENDS);
      const missing = expected.filter((key) => !texts.some((text) => text.key === key));
      assert.deepEqual(missing, [], `texts not found: ${missing}`);
      const lowest = texts.reduce((low, text) => (text.ratio < low.ratio ? text : low));
      t.diagnostic(`lowest: ${lowest.key} "${lowest.text}" ${lowest.ratio.toFixed(2)}:1`);
      const faint = texts.filter((text) => text.ratio < MINIMUM).map(({ key, text, ratio }) => `${key} "${text}": ${ratio.toFixed(2)}`);
      assert.deepEqual(faint, []);
    });
  }
});

// Runs in the page: every text shown, with the contrast of its rendered
// colour against its rendered background at the worse of the gradient's ends.
// Colours, backgrounds and opacities are taken as computed, from the text's
// box up to the root, whose gradient stands in as each end's plain colour.
function measureContrast(ends) {
  const parse = (value) => {
    const found = /^rgba?\(([^)]*)\)$/.exec(value);
    if (!found) throw new Error(`a colour the test cannot read: ${value}`);
    const [r, g, b, a = 1] = found[1].split(/[\s,/]+/).map(Number);
    return [r, g, b, a];
  };
  // `top` painted over `bottom`, both [r, g, b, alpha].
  const over = ([r, g, b, a], [R, G, B, A]) => {
    const alpha = a + A * (1 - a);
    if (alpha === 0) return [0, 0, 0, 0];
    const mix = (c, C) => (c * a + C * A * (1 - a)) / alpha;
    return [mix(r, R), mix(g, G), mix(b, B), alpha];
  };
  const fade = ([r, g, b, a], opacity) => [r, g, b, a * opacity];
  const luminance = ([r, g, b]) => {
    const linear = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratio = (x, y) => {
    const [light, dark] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (light + 0.05) / (dark + 0.05);
  };
  // A pixel of the text and one of the background beside it, each painted
  // up through the boxes that hold it; an opacity fades a box with all it holds.
  const contrast = (own, boxes, end) => {
    const ground = parse(own.backgroundColor);
    let pixels = [over(parse(own.color), ground), ground].map((pixel) => fade(pixel, Number(own.opacity)));
    for (const box of boxes) {
      const style = getComputedStyle(box);
      const background = box === document.documentElement ? [0, 0, 0, 0] : parse(style.backgroundColor);
      pixels = pixels.map((pixel) => fade(over(pixel, background), Number(style.opacity)));
    }
    const [text, behind] = pixels.map((pixel) => over(pixel, [...end, 1]));
    return ratio(text, behind);
  };
  const key = (el) =>
    el.id ? `#${el.id}` : el.classList.length ? `.${[...el.classList].join('.')}` : `${key(el.parentElement)} > ${el.localName}`;
  const holders = (el) => {
    const boxes = [];
    for (let box = el; box; box = box.parentElement) boxes.push(box);
    return boxes;
  };
  const texts = [];
  const measure = (name, text, style, boxes) =>
    texts.push({ key: name, text: text.slice(0, 40), ratio: Math.min(...ends.map((end) => contrast(style, boxes, end))) });
  for (const el of document.body.querySelectorAll('*')) {
    if (el.localName === 'script' || el.localName === 'style') continue;
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
    const ownText = [...el.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
    if (ownText) measure(key(el), el.textContent, getComputedStyle(el), holders(el).slice(1));
    for (const pseudo of ['::before', '::after']) {
      const style = getComputedStyle(el, pseudo);
      if (/^".+"$/.test(style.content)) measure(key(el) + pseudo, style.content, style, holders(el));
    }
  }
  return texts;
}

describe('content security policy', () => {
  it('is the policy the build computes from the page, whose one script and one style it can find', () => {
    const html = fs.readFileSync(PAGE_FILE, 'utf8');
    // The build finds them by their bare opening tags.
    for (const tag of ['script', 'style']) {
      assert.equal(html.match(new RegExp(`<${tag}\\b`, 'gi')).length, 1, `<${tag}> elements`);
      assert.equal(html.split(`<${tag}>`).length, 2, `bare <${tag}> tags`);
    }
    const policy = pagePolicy(html);
    const HASH = "'sha256-[A-Za-z0-9+/]{43}='";
    assert.match(
      policy,
      new RegExp(`^default-src 'none'; script-src ${HASH}; style-src ${HASH}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'$`),
    );
    // What the build made, when there is a build to compare with.
    const built = process.env.WENDRA_PAGE_POLICY;
    if (built) assert.equal(fs.readFileSync(built, 'utf8').trim(), policy, `${built} is not the page's policy`);
  });

  it("lets the page's own script and style do all they do under it", TEST_OPTIONS, async () => {
    const shown = await open({
      answers: { ...READY, ...WITH_LOG_FILE, get_backend_logs: RING, open_log_folder: refuse('no file manager') },
      at: '/guarded',
      init: [watchViolations, removeClipboard],
    });
    await shown.write(['listening on 3003', ['stderr', 'warning']]);
    await shown.tick();
    await shown.page.click('#copy');
    await shown.page.click('#open-folder');
    await shown.page.waitForFunction(() => document.getElementById('folder-note').textContent !== '');
    assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
    assert.equal(await shown.page.textContent('#copy'), 'Copied');
    assert.equal(await shown.page.evaluate(() => window.__copied.join('')), 'listening on 3003\nerr warning\n');
    assert.equal(await shown.page.evaluate(() => getComputedStyle(document.getElementById('logs')).backgroundColor), 'rgba(0, 0, 0, 0.3)');
    // Nothing in the markup the policy would refuse once it is used.
    const inline = await shown.page.evaluate(() =>
      [...document.querySelectorAll('*')].flatMap((el) =>
        [...el.attributes].filter(({ name }) => name === 'style' || name.startsWith('on')).map(({ name }) => `${el.localName} ${name}`),
      ),
    );
    assert.deepEqual(inline, []);
    // A violation of the test's own comes after any the page caused: once it
    // is in, the page caused none.
    await shown.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__injected = true';
      document.body.append(script);
    });
    await shown.page.waitForFunction(() => window.__violations.length > 0);
    assert.deepEqual(await shown.page.evaluate(() => window.__violations), ['script-src-elem']);
    assert.equal((await shown.read()).injected, false);
    assert.equal(shown.takeErrors().length, 1);
  });

  // An image is not loaded either: the request goes no further than the
  // browser, which refuses it.
  for (const [name, at, blocked] of [
    ['an inline script', '/guarded/script', []],
    ['an inline event handler', '/guarded/handler', ['x']],
  ]) {
    it(`blocks ${name} put into the page while the page's own script runs`, TEST_OPTIONS, async () => {
      const servedBefore = served.length;
      const shown = await open({ answers: READY, at, init: [watchViolations] });
      await shown.tick();
      assert.deepEqual(await shown.read(), { ...READY_TEXT, portElements: 0, injected: false });
      await shown.page.waitForFunction(() => window.__violations.some((directive) => directive.startsWith('script-src')));
      assert.equal(await shown.page.evaluate(() => window.__injected), undefined);
      const errors = shown.takeErrors();
      assert.ok(errors.length > 0);
      for (const error of errors) assert.match(error, /Content Security Policy/);
      const refused = blocked.map((file) => new URL(file, shown.page.url()).href);
      assert.deepEqual(shown.requests.splice(1), refused);
      assert.deepEqual(shown.failed, refused.map((url) => [url, 'csp']));
      assert.deepEqual(served.slice(servedBefore), [at]);
    });
  }
});
