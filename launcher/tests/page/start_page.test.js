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
// The launcher's log, answered from the ring the stub keeps (see `open`).
const RING = { ring: true };
const bridge = (port, status, logs) => ({ get_backend_port: port, get_backend_status: status, get_backend_logs: logs });
const backend = (state, message = null) => answer({ state, message });

const READY = bridge(answer(3003), backend('ready'));
const READY_TEXT = { status: '✓ Backend ready!', port: 'Running on localhost:3003' };

// Runs in the page before its own script, where the shell would inject its
// bridge. A command missing from the answers is refused the way an older
// shell refuses one it does not know. The log command answers from a ring of
// entries as the launcher does: what follows `after`, the next sequence
// number, and how many entries after `after` have left the ring.
function installBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__afters = [];
  window.__ring = [];
  window.__seq = 0;
  window.kivo = {
    invoke(cmd, args) {
      window.__calls.push(cmd);
      const reply = window.__answers[cmd];
      if (reply === undefined) return Promise.reject(new Error(`unknown command: ${cmd}`));
      if (reply.never) return new Promise(() => {});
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
  for (const { context, requests, errors } of done) {
    await context.close();
    assert.deepEqual(requests, [pageUrl], 'the page requested something besides itself');
    assert.deepEqual(errors, [], 'the page reported errors');
  }
});

// Opens the page with the given bridge answers (none: no bridge at all). With
// `paused`, page time stands still from before the page's script runs until a
// test moves it with `tick`.
async function open({ answers, paused = true, viewport = WINDOW, permissions = [], init = [] } = {}) {
  const context = await browser.newContext({ viewport, permissions });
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
  for (const script of init) await page.addInitScript(script);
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

  // Every poll asks for port, status and log at once, first at 500 ms. The
  // log is asked for once at a time: an answer never given holds back the
  // log, never the state.
  const POLL = ['get_backend_port', 'get_backend_status', 'get_backend_logs'];
  for (const [name, answers, later] of [
    ['answered', bridge(answer(3003), backend('ready'), RING), POLL],
    ['never answered', bridge(NEVER, NEVER, NEVER), POLL.slice(0, 2)],
  ]) {
    it(`asks for port, status and log every 500 ms, first at 500 ms, when calls are ${name}`, TEST_OPTIONS, async () => {
      const shown = await open({ answers });
      assert.deepEqual(await shown.calls(), []);
      await shown.tick(TICK_MS - 1);
      assert.deepEqual(await shown.calls(), []);
      await shown.tick(1);
      assert.deepEqual(await shown.calls(), POLL);
      await shown.tick(3 * TICK_MS);
      assert.deepEqual(await shown.calls(), [...POLL, ...later, ...later, ...later]);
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
        lines: [...loading[0].children].map((el) => [el.tagName, el.id, el.getAttribute('style')]),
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
      appChildren: ['loading', 'logs'],
      loading: 1,
      lines: [
        ['H1', '', null],
        ['P', 'status', null],
        ['P', 'port', 'font-size: 0.9em; opacity: 0.7; margin-top: 1em'],
      ],
      heading: '\u{1F989} Wendra Server',
      copy: 'Copy log',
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
    assert.deepEqual(await shown.calls(), []);
    await setVisibility('visible');
    await shown.tick();
    assert.deepEqual(await shown.calls(), ['get_backend_port', 'get_backend_status', 'get_backend_logs']);
    assert.deepEqual(await shown.logLines(), [['line', 'while hidden']]);
    await setVisibility('hidden');
    await shown.tick(10 * TICK_MS);
    assert.equal((await shown.calls()).length, 3);
  });

  // What any web site can make a backend log, by sending it a request.
  const HOSTILE = [
    `<img src=x onerror="window.__injected = true; window.kivo.invoke('process:execute', {program: 'binaries/node', args: ['-e', '1']})">`,
    '</pre><script>window.__injected = true</script>',
    '<a href="javascript:window.__injected = true">click me</a>',
    '<svg onload="window.__injected = true"></svg>&lt;escaped&gt;&amp;',
    '<style>#log { display: none }</style><button id="copy">fake</button>',
  ];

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
      const shown = await open({ answers, viewport });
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
        const texts = [...document.querySelectorAll('h1, p, #copy, #log > *')];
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
});
