#!/usr/bin/env node
// The launcher's benchmark, in one run: relay throughput and cost, relay
// latency, start-up, idle footprint, each against public peers (cat, sed,
// concurrently, node -e, the same launcher with its web view made at start).
//
//   node bench/run.js STAGED_DIR EAGER_BIN_DIR [--only relay,latency,start,idle,window] [--scale F]
//                     [--relay-cost BIN_DIR]
//
// EAGER_BIN_DIR holds wendra-server-eager, the launcher of comparison
// (bench/eager_launcher.cpp), and the web view module it loads.
// BIN_DIR holds relay_cost (bench/CMakeLists.txt): the relay alone, with its
// log and without, for the figures that compare the two in one run.
//
// `./dev.sh bench` builds both launchers and runs this under a virtual
// display and a session bus; see bench/README.md for how to read the table.
// Nothing here asserts a time: the table says which targets the run met.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { isUtf8 } = require('node:buffer');
const { makeLines, lineLabel } = require('./lines.js');

const BENCH_DIR = __dirname;
const BACKEND = path.join(BENCH_DIR, 'backend.js');
const CONCURRENTLY = path.join(BENCH_DIR, 'node_modules', 'concurrently', 'dist', 'bin', 'concurrently.js');
const NODE = process.execPath;
const CLK_TCK = Number(childProcess.execFileSync('getconf', ['CLK_TCK']).toString().trim());
const MiB = 1024 * 1024;

// ------------------------------------------------------------ arguments --

function parseArgs(argv) {
  const options = { only: null, scale: 1, relayCost: null, positional: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--only') options.only = new Set(argv[++i].split(','));
    else if (argv[i] === '--scale') options.scale = Number(argv[++i]);
    else if (argv[i] === '--relay-cost') options.relayCost = argv[++i];
    else options.positional.push(argv[i]);
  }
  if (options.positional.length !== 2) {
    console.error('usage: run.js STAGED_DIR EAGER_BIN_DIR [--only relay,latency,start,idle,window] [--scale F] [--relay-cost BIN_DIR]');
    process.exit(2);
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
const wanted = (part) => options.only === null || options.only.has(part);
const scaledCount = (n) => Math.max(10, Math.round(n * options.scale));

// -------------------------------------------------------------- helpers --

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowNs = () => process.hrtime.bigint();
// Wall-clock milliseconds with sub-millisecond precision, the clock bash's
// $EPOCHREALTIME and Node's performance.timeOrigin share.
const epochMs = () => performance.timeOrigin + performance.now();

function log(text) {
  process.stderr.write(`bench: ${text}\n`);
}

async function waitFor(check, timeoutMs, what, intervalMs = 5) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Nearest rank: the smallest sample that at least p % of the samples do not exceed.
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

async function waitForListener(port, timeoutMs, children) {
  const deadline = Date.now() + timeoutMs;
  while (!(await canConnect(port))) {
    const ended = children.find((child) => child.exitCode !== null || child.signalCode !== null);
    if (ended) throw new Error(`${ended.spawnfile} ended before anything listened on port ${port}`);
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await sleep(10);
  }
}

function httpGet(port, urlPath) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: urlPath }, (response) => {
      let body = '';
      response.on('data', (data) => { body += data; });
      response.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// ----------------------------------------------------------------- /proc --

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

// utime + stime of the whole process (every thread, living or ended), in seconds.
function cpuSeconds(pid) {
  const stat = readProc(pid, 'stat');
  if (stat === null) return NaN;
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

// Time on a CPU of every living thread, in seconds, to the nanosecond:
// for idle processes, where clock ticks are too coarse.
function runSeconds(pid) {
  let total = 0;
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return 0;
  }
  for (const tid of tids) {
    const schedstat = readProc(pid, `task/${tid}/schedstat`);
    if (schedstat !== null) total += Number(schedstat.split(' ')[0]) / 1e9;
  }
  return total;
}

function statusKiB(pid, field) {
  const status = readProc(pid, 'status');
  const match = status && status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return match ? Number(match[1]) : NaN;
}

// From here on VmHWM is the peak since now.
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

function childrenOf(pid) {
  const children = [];
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return children;
  }
  for (const tid of tids) {
    const text = readProc(pid, `task/${tid}/children`);
    if (text) children.push(...text.trim().split(/\s+/).filter(Boolean).map(Number));
  }
  return children;
}

function commandLine(pid) {
  const text = readProc(pid, 'cmdline');
  return text === null ? [] : text.split('\0').slice(0, -1);
}

function comm(pid) {
  return (readProc(pid, 'comm') || '?').trim();
}

// `pid` and everything below it, without the subtrees whose root `skip` accepts.
function processTree(pid, skip = () => false) {
  const tree = [pid];
  for (const child of childrenOf(pid)) {
    if (!skip(child)) tree.push(...processTree(child, skip));
  }
  return tree;
}

function isBackend(pid) {
  return commandLine(pid).some((arg) => arg.endsWith('server-dist/index.js') || arg === BACKEND);
}

function findBackend(rootPid) {
  return processTree(rootPid).find((pid) => pid !== rootPid && isBackend(pid));
}

function smapsRollupKiB(pid) {
  const text = readProc(pid, 'smaps_rollup');
  const field = (name) => Number((text && text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, NaN])[1]);
  return { rss: field('Rss'), pss: field('Pss') };
}

// ------------------------------------------------------ the installation --

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'wendra-bench-'));

// A launcher installed as a user has it: the executable, its web view
// module, `node` beside it and the bench backend as the server.
function install(name, exeDir, launcher = 'wendra-server') {
  const dir = path.join(root, name);
  const dist = path.join(dir, 'resources', 'server-dist');
  fs.mkdirSync(dist, { recursive: true });
  fs.copyFileSync(path.join(exeDir, launcher), path.join(dir, 'wendra-server'));
  fs.copyFileSync(path.join(exeDir, 'libwendra-webview.so'), path.join(dir, 'libwendra-webview.so'));
  fs.chmodSync(path.join(dir, 'wendra-server'), 0o755);
  fs.symlinkSync(NODE, path.join(dir, 'node'));
  fs.copyFileSync(BACKEND, path.join(dist, 'index.js'));
  fs.copyFileSync(path.join(BENCH_DIR, 'lines.js'), path.join(dist, 'lines.js'));
  return dir;
}

// The launcher's environment: a home of its own and no XDG_* variables, so
// that it keeps its data, autostart entry and web profile in there.
function launcherEnv(home, extra) {
  const env = { ...process.env, HOME: home, ...extra };
  for (const name of Object.keys(env)) {
    if (name.startsWith('XDG_')) delete env[name];
  }
  return env;
}

function peerEnv(extra) {
  return { ...process.env, ...extra };
}

// ---------------------------------------------------------- running things --

// Starts `argv` through bash, which notes the wall-clock time and then
// execs it: the process keeps bash's pid, and the stamp is its exec time.
function spawnStamped(argv, options, stampFile) {
  const script = 'printf %s "$EPOCHREALTIME" > "$0"; exec "$@"';
  return childProcess.spawn('bash', ['-c', script, stampFile, ...argv], options);
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// Ends a process we started, by its pid (or its group when it leads one),
// waiting for it; SIGKILL when it takes too long.
async function stop(child, { group = false } = {}) {
  const target = group ? -child.pid : child.pid;
  try { process.kill(target, 'SIGTERM'); } catch { /* gone already */ }
  const timer = setTimeout(() => { try { process.kill(target, 'SIGKILL'); } catch { /* gone */ } }, 5000);
  await exited(child);
  clearTimeout(timer);
}

// Each relay under test starts the backend and relays its standard output
// into `out` (a descriptor or 'pipe'). `format` says how it marks lines:
//   raw       the lines as they are (cat)
//   prefixed  "[SERVER] " before each line (sed, concurrently)
//   launcher  "[SERVER] " before each line and a line feed after it, between
//             the launcher's own "[KIVO] " lines
// A started relay has `pid` (the relaying process), `backendPid`, `port`,
// `ready()` and `stop()`.

class LauncherRelay {
  constructor(name, dir, home) {
    this.name = name;
    this.format = 'launcher';
    this.dir = dir;
    this.home = home;
  }

  async start(benchEnv, out, errFile) {
    const stampFile = path.join(root, `${this.name}.exec`);
    const err = fs.openSync(errFile, 'a');
    const child = spawnStamped([path.join(this.dir, 'wendra-server')], {
      env: launcherEnv(this.home, benchEnv),
      stdio: ['ignore', out, err],
    }, stampFile);
    fs.closeSync(err);
    return {
      child,
      pid: child.pid,
      stampFile,
      // The launcher's lines as they came, whichever way they are read.
      text: null,
      port: null,
      backendPid: null,
      async ready(readText, timeoutMs = 40000) {
        const ready = await waitFor(() => {
          const text = readText();
          return /\[KIVO\] Backend server is ready on port (\d+)!/.exec(text) &&
            text.includes('[KIVO] Setup complete!\n') && text;
        }, timeoutMs, 'the launcher to be ready', 10);
        this.port = Number(/ready on port (\d+)!/.exec(ready)[1]);
        this.backendPid = findBackend(child.pid);
      },
      stop: () => stop(child),
    };
  }
}

// cat and sed end with their input, right after the flood: /usr/bin/time
// reports what they cost and their peak, for the whole of their short life.
class PeerRelay {
  // `argv` reads the backend's output on its standard input.
  constructor(name, argv) {
    this.name = name;
    this.argv = argv;
    this.format = argv[0] === 'cat' ? 'raw' : 'prefixed';
  }

  async start(benchEnv, out, errFile) {
    const port = await freePort();
    const fifo = path.join(root, `${this.name}.fifo`);
    fs.rmSync(fifo, { force: true });
    childProcess.execFileSync('mkfifo', [fifo]);
    const err = fs.openSync(errFile, 'a');
    // Both open the pipe through sh, which then execs them: the pids are
    // the relay's and the backend's own.
    const backend = childProcess.spawn('sh', ['-c', 'exec "$0" "$1" > "$2"', NODE, BACKEND, fifo], {
      env: peerEnv({ ...benchEnv, PORT: String(port) }),
      stdio: ['ignore', 'ignore', err],
    });
    const timeFile = path.join(root, `${this.name}.time`);
    fs.rmSync(timeFile, { force: true });
    const relay = childProcess.spawn('sh', ['-c', 'exec "$@" < "$0"', fifo,
      '/usr/bin/time', '-f', '%U %S %M', '-o', timeFile, ...this.argv], {
      stdio: ['ignore', out, err],
    });
    fs.closeSync(err);
    return {
      child: relay,
      pid: relay.pid,
      port,
      backendPid: backend.pid,
      // CPU seconds and peak RSS in KiB, once the relay has ended.
      async timed() {
        await exited(relay);
        const [user, system, maxRss] = fs.readFileSync(timeFile, 'utf8').trim().split('\n').pop().split(' ').map(Number);
        return { cpu: user + system, peakKiB: maxRss };
      },
      async ready() { await waitForListener(port, 20000, [backend, relay]); },
      async stop() {
        await stop(backend);
        await stop(relay);
      },
    };
  }
}

class ConcurrentlyRelay {
  constructor() {
    this.name = 'concurrently';
    this.format = 'prefixed';
  }

  async start(benchEnv, out, errFile) {
    const port = await freePort();
    const err = fs.openSync(errFile, 'a');
    const child = childProcess.spawn(NODE, [CONCURRENTLY, '--no-color', '-p', '[SERVER]',
      `exec "${NODE}" "${BACKEND}"`], {
      env: peerEnv({ ...benchEnv, PORT: String(port) }),
      stdio: ['ignore', out, err],
      detached: true,  // its own group, so that a stop reaches the backend too
    });
    fs.closeSync(err);
    return {
      child,
      pid: child.pid,
      port,
      backendPid: null,
      async ready() {
        await waitForListener(port, 20000, [child]);
        this.backendPid = findBackend(child.pid);
      },
      stop: () => stop(child, { group: true }),
    };
  }
}

// ------------------------------------------------------ relay throughput --

// What a relay must deliver for one flood: the backend's bytes, and the same
// with invalid UTF-8 repaired the way browsers do it (one U+FFFD for every
// maximal invalid sequence), which is what a relay that hands on text gives.
function expectedStream(kase) {
  const raw = makeLines(0, kase.lines, kase.size, kase.invalid);
  const repaired = isUtf8(raw) ? raw : Buffer.from(raw.toString('utf8'));
  return { raw, repaired };
}

// Calls `onLine(buffer, start, end)` for every line of the file (without its
// line feed) until it returns false.
function forEachLine(file, onLine) {
  const fd = fs.openSync(file, 'r');
  const chunk = Buffer.allocUnsafe(16 * MiB);
  let carry = null;
  try {
    for (;;) {
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      let data = chunk.subarray(0, n);
      if (carry !== null) {
        data = Buffer.concat([carry, data]);
        carry = null;
      }
      let start = 0;
      for (;;) {
        const end = data.indexOf(0x0a, start);
        if (end < 0) break;
        if (onLine(data, start, end) === false) return;
        start = end + 1;
      }
      if (start < data.length) carry = Buffer.from(data.subarray(start));
    }
    if (carry !== null) onLine(carry, 0, carry.length);
  } finally {
    fs.closeSync(fd);
  }
}

const PREFIX = Buffer.from('[SERVER] ');
const KIVO = Buffer.from('[KIVO] ');

function startsWith(buffer, start, end, prefix) {
  return end - start >= prefix.length && buffer.compare(prefix, 0, prefix.length, start, start + prefix.length) === 0;
}

// Takes the relayed lines out of a relay's output and compares them with
// both forms of the expected stream, line by line.
function checkOutput(file, format, expected, lineCount) {
  let relayed = 0;
  let foreign = 0;
  let expectBlank = false;
  let blankMissing = 0;
  const offsets = { raw: 0, repaired: 0 };
  const matches = { raw: true, repaired: true };
  let firstMismatch = null;

  const compare = (buffer, start, end) => {
    for (const form of ['raw', 'repaired']) {
      if (!matches[form]) continue;
      const want = expected[form];
      const at = offsets[form];
      const stop = want.indexOf(0x0a, at);
      const wantEnd = stop < 0 ? want.length : stop;
      if (wantEnd - at !== end - start || want.compare(buffer, start, end, at, wantEnd) !== 0) {
        matches[form] = false;
        if (firstMismatch === null) firstMismatch = relayed;
      }
      offsets[form] = wantEnd + 1;
    }
    relayed += 1;
  };

  forEachLine(file, (buffer, start, end) => {
    if (expectBlank) {
      expectBlank = false;
      if (start === end) return true;
      blankMissing += 1;
    }
    if (format === 'raw') {
      compare(buffer, start, end);
    } else if (startsWith(buffer, start, end, PREFIX)) {
      compare(buffer, start + PREFIX.length, end);
      expectBlank = format === 'launcher';
    } else if (!(format === 'launcher' && startsWith(buffer, start, end, KIVO))) {
      foreign += 1;
    }
    return relayed < lineCount;
  });

  const complete = relayed === lineCount && foreign === 0 && blankMissing === 0;
  let verdict = 'NOT EXACT';
  if (complete && matches.raw) verdict = 'exact bytes';
  else if (complete && matches.repaired) verdict = 'exact, UTF-8 repaired';
  return { verdict, exact: verdict !== 'NOT EXACT', relayed, foreign, blankMissing, firstMismatch };
}

// Waits until the last line of the flood is complete in the file; the time
// it noticed, or null when the output stopped growing short of it.
async function waitForLastLine(file, kase, expectedBytes) {
  const label = Buffer.from(lineLabel(kase.lines - 1));
  const tailSize = kase.size + 256;
  const tail = Buffer.alloc(tailSize);
  const fd = fs.openSync(file, 'r');
  let lastSize = -1;
  let lastGrowth = Date.now();
  try {
    for (;;) {
      const size = fs.fstatSync(fd).size;
      if (size !== lastSize) {
        lastSize = size;
        lastGrowth = Date.now();
        if (size >= expectedBytes * 0.9) {
          const n = fs.readSync(fd, tail, 0, Math.min(tailSize, size), Math.max(0, size - tailSize));
          const at = tail.subarray(0, n).lastIndexOf(label);
          if (at >= 0 && tail.subarray(at, n).indexOf(0x0a) >= 0) return nowNs();
        }
      } else if (Date.now() - lastGrowth > 15000) {
        return null;
      }
      await sleep(2);
    }
  } finally {
    fs.closeSync(fd);
  }
}

async function floodOnce(relay, kase, expected) {
  const outFile = path.join(root, `${relay.name}.flood.out`);
  const errFile = path.join(root, `${relay.name}.stderr`);
  const out = fs.openSync(outFile, 'w');
  const run = await relay.start({
    BENCH_MODE: 'flood',
    BENCH_LINES: String(kase.lines),
    BENCH_SIZE: String(kase.size),
    BENCH_INVALID: kase.invalid ? '1' : '0',
  }, out, errFile);
  fs.closeSync(out);
  try {
    await run.ready(() => fs.readFileSync(outFile, 'latin1'));
    const pid = run.pid;

    // The launcher's own cost at rest over the same kind of interval, taken
    // off its cost during the flood.
    let idleRate = 0;
    if (relay.format === 'launcher') {
      const idle0 = cpuSeconds(pid);
      await sleep(2000);
      idleRate = (cpuSeconds(pid) - idle0) / 2;
    }
    const idleRssKiB = statusKiB(pid, 'VmRSS');
    resetPeak(pid);
    const baseBytes = fs.statSync(outFile).size;
    const cpu0 = cpuSeconds(pid);
    const began = BigInt(await httpGet(run.port, '/go'));
    const prefixBytes = { raw: 0, prefixed: 9, launcher: 10 }[relay.format];
    const expectedBytes = baseBytes + expected.raw.length + prefixBytes * kase.lines;
    const done = await waitForLastLine(outFile, kase, expectedBytes);
    const cpu1 = cpuSeconds(pid);
    let peakKiB = statusKiB(pid, 'VmHWM');
    const wall = done === null ? NaN : Number(done - began) / 1e9;
    let cpu = cpu1 - cpu0 - idleRate * (Number.isNaN(wall) ? 0 : wall);
    if (run.timed) ({ cpu, peakKiB } = await run.timed());
    await run.stop();

    const check = checkOutput(outFile, relay.format, expected, kase.lines);
    return {
      wall,
      linesPerSecond: kase.lines / wall,
      cpuPerMillion: cpu / (kase.lines / 1e6),
      cpu,
      idleRate,
      peakMiB: peakKiB / 1024,
      idleRssMiB: idleRssKiB / 1024,
      ...check,
    };
  } finally {
    if (run.child.exitCode === null && run.child.signalCode === null) await run.stop();
    if (!process.env.BENCH_KEEP) fs.rmSync(outFile, { force: true });
  }
}

// ------------------------------------------------- the relay's own cost --

// The relay alone (bench/relay_cost.cpp): `cat FILE` as the backend, its
// lines through backend::start_relay onto the program's standard output.
// It keeps the log as the launcher does, with --log-file also its log file,
// and with --without-log the relay is given no log.
const COST_VARIANTS = {
  file: (logDir) => ['--log-file', logDir],
  with: () => [],
  without: () => ['--without-log'],
};
const EXIT_LINE = '[KIVO] Server sidecar exited: { code: 0, signal: none }\n';
// Callgrind counts a `rep movsb` once per byte it moves, and glibc's memcpy
// uses one for copies of a few KiB and more, such as the log's copy of a
// read's block: so that such a copy counts its instructions, not its bytes,
// glibc is told to copy with its vector loop at every size.
const CALLGRIND_ENV = { GLIBC_TUNABLES: 'glibc.cpu.x86_rep_movsb_threshold=4294967295' };

function costFile(name, lines, size, invalid) {
  const file = path.join(root, `${name}.lines`);
  fs.writeFileSync(file, makeLines(0, lines, size, invalid));
  return file;
}

// One run of a cost program over `file`: its report, and whether what it
// relayed is every line with the relay's prefix and line feed.
function relayCostOnce(program, args, expectedBytes) {
  const outFile = path.join(root, 'relay_cost.out');
  const out = fs.openSync(outFile, 'w');
  let report;
  try {
    const run = childProcess.spawnSync(program, args, { stdio: ['ignore', out, 'pipe'] });
    if (run.status !== 0) throw new Error(`${program} failed: ${run.stderr}`);
    report = JSON.parse(run.stderr.toString().trim().split('\n').pop());
  } finally {
    fs.closeSync(out);
  }
  report.exact = fs.statSync(outFile).size === expectedBytes;
  fs.rmSync(outFile, { force: true });
  return report;
}

// The instructions callgrind counts for a whole run of `program` over `file`.
function callgrindInstructions(program, args) {
  const outFile = path.join(root, 'callgrind.out');
  childProcess.execFileSync('valgrind', ['--tool=callgrind', `--callgrind-out-file=${outFile}`,
    `--log-file=${path.join(root, 'callgrind.log')}`, program, ...args], {
    env: { ...process.env, ...CALLGRIND_ENV },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const summary = /^summary: (\d+)$/m.exec(fs.readFileSync(outFile, 'utf8'));
  fs.rmSync(outFile, { force: true });
  if (!summary) throw new Error(`no summary from callgrind for ${program}`);
  return Number(summary[1]);
}

// For one kind of line: instructions per line, counted by callgrind over
// two floods of different length, so that what a run costs whatever its
// length (loading, the shell, the spawn) drops out; and lines per second,
// the median of runs taken in turns, from the start of `cat` to the relay's
// end.
async function relayCost(binDir, kase) {
  const logDir = path.join(root, 'cost-logs');
  const programs = Object.fromEntries(Object.entries(COST_VARIANTS)
    .map(([key, options]) => [key, {
      program: path.join(binDir, 'relay_cost'),
      args: (file) => [file, ...options(logDir)],
    }]));
  fs.mkdirSync(logDir, { recursive: true });
  const result = { title: kase.title, by: {} };
  const [short, long] = [scaledCount(1e5), scaledCount(3e5)];
  const files = {
    short: costFile('cost-short', short, kase.size, kase.invalid),
    long: costFile('cost-long', long, kase.size, kase.invalid),
    timed: costFile('cost-timed', kase.lines, kase.size, kase.invalid),
  };
  const { repaired } = expectedStream(kase);
  const expectedBytes = repaired.length + 10 * kase.lines + EXIT_LINE.length;
  for (const [key, { program, args }] of Object.entries(programs)) {
    log(`relay cost: ${kase.title}, ${path.basename(program)} ${args('FILE').slice(1).join(' ')} under callgrind`);
    const instructions = (callgrindInstructions(program, args(files.long)) -
      callgrindInstructions(program, args(files.short))) / (long - short);
    result.by[key] = { instructions, runs: [] };
  }
  for (let i = 0; i < kase.runs; i++) {
    for (const [key, { program, args }] of Object.entries(programs)) {
      result.by[key].runs.push(relayCostOnce(program, args(files.timed), expectedBytes));
    }
  }
  for (const [key, r] of Object.entries(result.by)) {
    r.linesPerSecond = kase.lines / median(r.runs.map((run) => run.seconds));
    r.exact = r.runs.every((run) => run.exact);
    r.kept = r.runs[r.runs.length - 1].kept;
    r.logBytes = r.runs[r.runs.length - 1].bytes;
    log(`  ${key} the log: ${fmt(r.instructions, 1)} instructions/line, ${fmt(r.linesPerSecond)} lines/s, ` +
      `${r.kept} entries, ${r.logBytes} B, output ${r.exact ? 'exact' : 'NOT EXACT'}`);
  }
  for (const file of Object.values(files)) fs.rmSync(file, { force: true });
  fs.rmSync(logDir, { recursive: true, force: true });
  return result;
}

// ------------------------------------------------------------ latency --

async function latencyOnce(relay) {
  const errFile = path.join(root, `${relay.name}.stderr`);
  const run = await relay.start({ BENCH_MODE: 'latency' }, 'pipe', errFile);
  const samples = [];
  let text = '';
  let pending = '';
  run.child.stdout.on('data', (data) => {
    const arrived = nowNs();
    const chunk = data.toString('latin1');
    if (text.length < 1 << 16) text += chunk;
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      const match = /T (\d+) (\d+)$/.exec(line);
      if (match) samples.push(Number(arrived - BigInt(match[1])) / 1000);
    }
  });
  try {
    await run.ready(() => text);
    await httpGet(run.port, '/go');
    await waitFor(() => samples.length >= 200, 10000, `${relay.name} to relay 200 lines`);
  } finally {
    await run.stop();
  }
  return { median: median(samples), p99: percentile(samples, 99), count: samples.length };
}

// ------------------------------------------------------------ start-up --

// Starts a backend that listens at once, through `how`, and times from the
// exec of the first program to the backend's process start, its first line
// of script, its listening socket, and (launcher) the ready line.
async function startOnce(how, launcherDir, home) {
  const stampFile = path.join(root, 'start.exec');
  const backendStamp = path.join(root, 'start.backend.json');
  fs.rmSync(backendStamp, { force: true });
  const benchEnv = { BENCH_MODE: 'start', BENCH_STAMP: backendStamp };
  let child;
  let readyAt = null;
  if (how === 'launcher') {
    child = spawnStamped([path.join(launcherDir, 'wendra-server')], {
      env: launcherEnv(home, benchEnv),
      stdio: ['ignore', 'pipe', 'ignore'],
    }, stampFile);
    let text = '';
    child.stdout.on('data', (data) => {
      const arrived = epochMs();
      text += data.toString('latin1');
      if (readyAt === null && text.includes('[KIVO] Backend server is ready on port')) readyAt = arrived;
    });
  } else {
    const env = peerEnv({ ...benchEnv, PORT: String(await freePort()) });
    const argv = how === 'node -e'
      ? [NODE, '-e', `require('node:child_process').spawn(process.execPath, [${JSON.stringify(BACKEND)}], { stdio: 'inherit' })`]
      : [NODE, CONCURRENTLY, '--no-color', '-p', '[SERVER]', `exec "${NODE}" "${BACKEND}"`];
    child = spawnStamped(argv, { env, stdio: ['ignore', 'ignore', 'ignore'], detached: true }, stampFile);
  }
  try {
    await waitFor(() => fs.existsSync(backendStamp) && (how !== 'launcher' || readyAt !== null), 40000,
      `the backend started by ${how}`);
    const exec = Number(fs.readFileSync(stampFile, 'utf8')) * 1000;
    const backend = JSON.parse(fs.readFileSync(backendStamp, 'utf8'));
    return {
      process: backend.process - exec,
      firstLine: backend.firstLine - exec,
      listening: backend.listening - exec,
      ready: readyAt === null ? NaN : readyAt - exec,
    };
  } finally {
    await stop(child, { group: how !== 'launcher' });
  }
}

async function startUp(launcherDir, home, repetitions) {
  const results = {};
  for (const how of ['launcher', 'node -e', 'concurrently']) results[how] = [];
  // One start of each first: the page cache, the session bus's
  // accessibility services and the launcher's data are then as at a logon.
  for (const how of Object.keys(results)) await startOnce(how, launcherDir, home);
  // Taken in turns, so that a burst of other work on the machine falls on
  // all three alike.
  for (let i = 0; i < repetitions; i++) {
    for (const how of Object.keys(results)) results[how].push(await startOnce(how, launcherDir, home));
  }
  const summary = {};
  for (const [how, runs] of Object.entries(results)) {
    summary[how] = {};
    for (const key of ['process', 'firstLine', 'listening', 'ready']) {
      summary[how][key] = median(runs.map((r) => r[key]));
    }
  }
  return summary;
}

// ------------------------------------------------------------ idle --

async function idleFootprint(launcherDir, home) {
  const errFile = path.join(root, 'idle.stderr');
  const relay = new LauncherRelay('idle', launcherDir, home);
  fs.mkdirSync(home, { recursive: true });
  const run = await relay.start({ BENCH_MODE: 'start' }, 'pipe', errFile);
  let text = '';
  run.child.stdout.on('data', (data) => { text += data.toString('latin1'); });
  try {
    await run.ready(() => text);
    await sleep(5000);
    const tree = processTree(run.pid, isBackend);
    let pss = 0;
    let rss = 0;
    for (const pid of tree) {
      const m = smapsRollupKiB(pid);
      pss += m.pss;
      rss += m.rss;
    }
    const cpuOf = () => processTree(run.pid, isBackend).reduce((sum, pid) => sum + runSeconds(pid), 0);
    const cpu0 = cpuOf();
    const t0 = nowNs();
    await sleep(10000);
    const cpuPercent = ((cpuOf() - cpu0) / (Number(nowNs() - t0) / 1e9)) * 100;
    return {
      pssMiB: pss / 1024,
      rssMiB: rss / 1024,
      cpuPercent,
      processes: tree.map((pid) => comm(pid)),
    };
  } finally {
    await run.stop();
  }
}

// ------------------------------------------------------- the shown log --

// The web process of a log window that is shown while the backend writes
// `lines` lines of 1 MiB: the page keeps a bounded tail of the log, so the
// process must not grow with the flood. The window is shown the way a user
// without a tray shows it, by starting the launcher a second time.
async function shownLogFlood(launcherDir, home, lines) {
  const outFile = path.join(root, 'window.flood.out');
  const errFile = path.join(root, 'window.stderr');
  const relay = new LauncherRelay('window', launcherDir, home);
  fs.mkdirSync(home, { recursive: true });
  const benchEnv = { BENCH_MODE: 'flood', BENCH_LINES: String(lines), BENCH_SIZE: String(MiB), BENCH_INVALID: '0' };
  const out = fs.openSync(outFile, 'w');
  const run = await relay.start(benchEnv, out, errFile);
  fs.closeSync(out);
  try {
    await run.ready(() => fs.readFileSync(outFile, 'latin1'));
    const second = childProcess.spawn(path.join(launcherDir, 'wendra-server'), [], {
      env: launcherEnv(home, benchEnv),
      stdio: 'ignore',
    });
    await exited(second);
    const webPid = await waitFor(() => processTree(run.pid, isBackend).find((pid) => comm(pid).startsWith('WebKitWebProces')),
      30000, 'the window\'s web process');
    // The page loaded and drawn, its first lines shown.
    await sleep(5000);
    const restKiB = statusKiB(webPid, 'VmRSS');
    resetPeak(webPid);
    const baseBytes = fs.statSync(outFile).size;
    await httpGet(run.port, '/go');
    const expectedBytes = baseBytes + lines * (MiB + 10);
    await waitFor(() => fs.statSync(outFile).size >= expectedBytes, 300000, 'the flood to be relayed', 50);
    // What the page still had to take in.
    await sleep(5000);
    return {
      lines,
      restMiB: restKiB / 1024,
      peakMiB: statusKiB(webPid, 'VmHWM') / 1024,
      afterMiB: statusKiB(webPid, 'VmRSS') / 1024,
    };
  } finally {
    await run.stop();
    if (!process.env.BENCH_KEEP) fs.rmSync(outFile, { force: true });
  }
}

// ------------------------------------------------------------ the table --

function fmt(value, digits = 2) {
  if (value === undefined || value === null || Number.isNaN(value)) return '—';
  const abs = Math.abs(value);
  if (abs >= 1e6) return `${(value / 1e6).toFixed(2)} M`;
  if (abs >= 1e4) return `${(value / 1e3).toFixed(0)} k`;
  if (abs >= 100) return value.toFixed(0);
  if (abs >= 10) return value.toFixed(1);
  return value.toFixed(digits);
}

function ratio(a, b) {
  if (!Number.isFinite(a) || !Number.isFinite(b) || b === 0) return '—';
  return `${(a / b).toFixed(2)}×`;
}

function verdict(ok) {
  return ok ? 'met' : 'MISSED';
}

function machine() {
  const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1];
  const debian = fs.existsSync('/etc/debian_version') ? fs.readFileSync('/etc/debian_version', 'utf8').trim() : '?';
  return {
    cpus: os.cpus().length,
    cpu,
    memoryGiB: os.totalmem() / 1024 ** 3,
    kernel: os.release(),
    debian,
    node: process.version,
    load: os.loadavg(),
  };
}

function printTable(results, info) {
  const rows = [];
  const head = (cells) => rows.push(`| ${cells.join(' | ')} |`);
  head(['measure', 'launcher', 'cat', 'sed', 'concurrently', '÷ cat', '÷ concurrently', 'target']);
  head(Array(8).fill('---'));

  for (const kase of results.relay || []) {
    const r = kase.by;
    const L = r.launcher;
    head([`**relay ${kase.title}**`, '', '', '', '', '', '', '']);
    const row = (label, key, target, digits) => head([label,
      ...['launcher', 'cat', 'sed', 'concurrently'].map((n) => fmt(r[n][key], digits)),
      ratio(L[key], r.cat[key]), ratio(L[key], r.concurrently[key]), target]);
    row('wall s, to the last line in the file', 'wall', '', 3);
    row('lines/s', 'linesPerSecond', kase.target.lines);
    row('relay CPU s per million lines', 'cpuPerMillion', kase.target.cpu, 3);
    row('peak RSS MiB (VmHWM)', 'peakMiB', kase.target.rss, 1);
    head(['output', ...['launcher', 'cat', 'sed', 'concurrently'].map((n) => r[n].verdict), '', '', '']);
  }

  for (const cost of results.relayCost || []) {
    const { file: F, with: W, without: O } = cost.by;
    head([`**the relay alone, with its log and without, ${cost.title}**`, 'with the log and its file',
      'with the log', 'without', '', 'file ÷ with', 'with ÷ without', '']);
    head(['instructions per line (callgrind)', fmt(F.instructions, 1), fmt(W.instructions, 1),
      fmt(O.instructions, 1), '', ratio(F.instructions, W.instructions), ratio(W.instructions, O.instructions),
      `file ≤ 1.05× with: ${verdict(F.instructions <= 1.05 * W.instructions)}`]);
    head(['lines/s, median of 7 in turns', fmt(F.linesPerSecond), fmt(W.linesPerSecond), fmt(O.linesPerSecond), '',
      ratio(F.linesPerSecond, W.linesPerSecond), ratio(W.linesPerSecond, O.linesPerSecond),
      `≥ 0.9× without: ${verdict(W.linesPerSecond >= 0.9 * O.linesPerSecond)}`]);
    head(['log entries kept, bound measure in bytes', `${F.kept}, ${F.logBytes}`, `${W.kept}, ${W.logBytes}`,
      `${O.kept}, ${O.logBytes}`, '', '', '', '≤ 5000, ≤ 2097152']);
    head(['output', ...[F, W, O].map((r) => (r.exact ? 'exact' : 'NOT EXACT')), '', '', '', '']);
  }

  if (results.latency) {
    const l = results.latency;
    head(['**latency, 10 ms apart, µs** (sed column: sed -u)', 'launcher', 'cat', 'sed -u', 'concurrently', '÷ cat', '÷ concurrently', '']);
    for (const key of ['median', 'p99']) {
      head([key, ...['launcher', 'cat', 'sed', 'concurrently'].map((n) => fmt(l[n][key], 0)),
        ratio(l.launcher[key], l.cat[key]), ratio(l.launcher[key], l.concurrently[key]),
        key === 'median' ? `≤ 1.2× cat: ${verdict(l.launcher.median <= 1.2 * l.cat.median)}` : '']);
    }
  }

  if (results.start) {
    const s = results.start;
    head(['**start-up, median ms from exec**', 'launcher', 'node -e', '', 'concurrently', '÷ node -e', '÷ concurrently', '']);
    const labels = {
      process: 'to the backend process running',
      firstLine: 'to the backend\'s first line of script',
      listening: 'to the backend listening',
      ready: 'to "[KIVO] Backend server is ready"',
    };
    for (const key of ['process', 'firstLine', 'listening', 'ready']) {
      head([labels[key], fmt(s.launcher[key], 1), fmt(s['node -e'][key], 1), '', fmt(s.concurrently[key], 1),
        ratio(s.launcher[key], s['node -e'][key]), ratio(s.launcher[key], s.concurrently[key]),
        key === 'process' ? `≤ 0.5× node -e: ${verdict(s.launcher.process <= 0.5 * s['node -e'].process)}` : '']);
    }
  }

  if (results.idle) {
    const { lazy, eager } = results.idle;
    head(['**idle, hidden, 5 s after start, without the backend**', 'launcher', 'web view at start', '', '', '÷ web view at start', '', '']);
    head(['PSS MiB, whole tree', fmt(lazy.pssMiB, 1), fmt(eager.pssMiB, 1), '', '', ratio(lazy.pssMiB, eager.pssMiB), '',
      `≤ 1/3: ${verdict(lazy.pssMiB <= eager.pssMiB / 3)}`]);
    head(['RSS MiB, whole tree', fmt(lazy.rssMiB, 1), fmt(eager.rssMiB, 1), '', '', ratio(lazy.rssMiB, eager.rssMiB), '', '']);
    head(['CPU % over 10 s', lazy.cpuPercent.toFixed(3), eager.cpuPercent.toFixed(3), '', '', '', '',
      `< 0.1 %: ${verdict(lazy.cpuPercent < 0.1)}`]);
    head(['processes', lazy.processes.join(', '), eager.processes.join(', '), '', '', '', '', '']);
  }

  if (results.window) {
    const w = results.window;
    head([`**shown log, ${fmt(w.lines, 0)} lines × 1 MiB: its web process**`, 'launcher', 'at rest, shown', '', '', '÷ at rest', '', '']);
    head(['peak RSS MiB (VmHWM) during the flood', fmt(w.peakMiB, 1), fmt(w.restMiB, 1), '', '', ratio(w.peakMiB, w.restMiB), '',
      `≤ 1.25× at rest: ${verdict(w.peakMiB <= 1.25 * w.restMiB)}`]);
    head(['RSS MiB 5 s after the flood', fmt(w.afterMiB, 1), fmt(w.restMiB, 1), '', '', ratio(w.afterMiB, w.restMiB), '', '']);
  }

  const lines = [
    `machine: ${info.cpus} × ${info.cpu}, ${info.memoryGiB.toFixed(1)} GiB, Linux ${info.kernel}, Debian ${info.debian}, Node ${info.node}`,
    `load average at start: ${info.load.map((x) => x.toFixed(2)).join(' ')}; at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`,
    '',
    ...rows,
  ];
  process.stdout.write(lines.join('\n') + '\n');
}

// ------------------------------------------------------------ main --

async function main() {
  const [stagedDir, eagerDir] = options.positional.map((p) => path.resolve(p));
  const info = machine();
  const lazyDir = install('launcher', stagedDir);
  const eagerInstall = wanted('idle') ? install('eager', eagerDir, 'wendra-server-eager') : null;
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const results = {};
  const started = Date.now();

  const relays = [
    new LauncherRelay('launcher', lazyDir, home),
    new PeerRelay('cat', ['cat']),
    new PeerRelay('sed', ['sed', 's/^/[SERVER] /']),
    new ConcurrentlyRelay(),
  ];
  const scaled = scaledCount;

  if (wanted('relay')) {
    const cases = [
      { title: `${fmt(scaled(1e6), 0)} lines × 80 B`, lines: scaled(1e6), size: 80, invalid: false,
        target: { lines: '≥ 0.8× cat, ≥ 3× concurrently', cpu: '≤ 0.1 s', rss: '≤ idle RSS + 10 MiB' } },
      { title: `${fmt(scaled(1e4), 0)} lines × 64 KiB`, lines: scaled(1e4), size: 65536, invalid: false,
        target: { lines: '', cpu: '', rss: '≤ idle RSS + 10 MiB' } },
      { title: `${fmt(scaled(1e6), 0)} lines × 80 B, invalid UTF-8`, lines: scaled(1e6), size: 80, invalid: true,
        target: { lines: '≥ 0.5× cat', cpu: '', rss: '' } },
    ];
    results.relay = [];
    for (const kase of cases) {
      const expected = expectedStream(kase);
      const by = {};
      for (const relay of relays) {
        log(`relay: ${kase.title} through ${relay.name}`);
        by[relay.name] = await floodOnce(relay, kase, expected);
        const r = by[relay.name];
        log(`  ${fmt(r.wall, 3)} s, ${fmt(r.linesPerSecond)} lines/s, ${fmt(r.cpuPerMillion, 3)} CPU s/M, peak ${fmt(r.peakMiB, 1)} MiB (idle ${fmt(r.idleRssMiB, 1)}), ${r.verdict}`);
      }
      const L = by.launcher;
      const verdicts = [];
      if (kase.target.lines.includes('0.8')) {
        verdicts.push(`lines/s ≥ 0.8× cat: ${verdict(L.linesPerSecond >= 0.8 * by.cat.linesPerSecond)}`);
        verdicts.push(`≥ 3× concurrently: ${verdict(L.linesPerSecond >= 3 * by.concurrently.linesPerSecond)}`);
        verdicts.push(`CPU ≤ 0.1 s/M: ${verdict(L.cpuPerMillion <= 0.1)}`);
      }
      if (kase.target.lines.includes('0.5')) {
        verdicts.push(`lines/s ≥ 0.5× cat: ${verdict(L.linesPerSecond >= 0.5 * by.cat.linesPerSecond)}`);
      }
      if (kase.target.rss) {
        verdicts.push(`peak ${fmt(L.peakMiB, 1)} MiB vs idle ${fmt(L.idleRssMiB, 1)} MiB: ${verdict(L.peakMiB <= L.idleRssMiB + 10)}`);
      }
      verdicts.push(`launcher output ${L.verdict}`);
      results.relay.push({ title: kase.title, by, target: kase.target, verdicts });
    }

    if (options.relayCost === null) {
      log('relay cost: skipped (no --relay-cost BIN_DIR)');
    } else {
      results.relayCost = [];
      for (const invalid of [false, true]) {
        const lines = scaled(1e6);
        results.relayCost.push(await relayCost(path.resolve(options.relayCost), {
          title: `${fmt(lines, 0)} lines × 80 B${invalid ? ', invalid UTF-8' : ''}`,
          lines, size: 80, invalid, runs: 7,
        }));
      }
    }
  }

  if (wanted('latency')) {
    results.latency = {};
    for (const relay of relays) {
      const latencyRelay = relay.name === 'sed' ? new PeerRelay('sed', ['sed', '-u', 's/^/[SERVER] /']) : relay;
      log(`latency: ${latencyRelay.name}`);
      results.latency[relay.name] = await latencyOnce(latencyRelay);
      log(`  median ${fmt(results.latency[relay.name].median, 0)} µs, p99 ${fmt(results.latency[relay.name].p99, 0)} µs`);
    }
  }

  if (wanted('start')) {
    log('start-up: launcher, node -e, concurrently, in turns');
    results.start = await startUp(lazyDir, home, Math.max(3, Math.round(9 * Math.min(1, options.scale))));
  }

  if (wanted('idle')) {
    log('idle: the launcher as built');
    const lazy = await idleFootprint(lazyDir, home);
    log('idle: the launcher with its web view made at start');
    const eager = await idleFootprint(eagerInstall, path.join(root, 'home-eager'));
    results.idle = { lazy, eager };
  }

  if (wanted('window')) {
    log('window: the shown log during a flood of 1 MiB lines');
    results.window = await shownLogFlood(lazyDir, path.join(root, 'home-window'), scaled(1200));
    const w = results.window;
    log(`  web process ${fmt(w.restMiB, 1)} MiB at rest, peak ${fmt(w.peakMiB, 1)} MiB, ${fmt(w.afterMiB, 1)} MiB after`);
  }

  printTable(results, info);
  for (const kase of results.relay || []) process.stdout.write(`\nrelay ${kase.title}: ${kase.verdicts.join('; ')}`);
  process.stdout.write(`\n\nbench: ${((Date.now() - started) / 1000).toFixed(0)} s\n`);
  if (process.env.BENCH_JSON) fs.writeFileSync(process.env.BENCH_JSON, JSON.stringify({ info, results }, null, 2));
}

main()
  .catch((error) => {
    console.error(`bench: ${error.stack || error}`);
    process.exitCode = 1;
  })
  .finally(() => {
    if (!process.env.BENCH_KEEP) fs.rmSync(root, { recursive: true, force: true });
  });
