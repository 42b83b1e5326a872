// The backend the benchmark puts in the launcher's place (and behind each
// peer). It listens on 127.0.0.1:$PORT at once, like a real backend, and
// then does what BENCH_MODE says:
//   flood    on GET /go, writes BENCH_LINES lines of BENCH_SIZE bytes (with
//            invalid UTF-8 when BENCH_INVALID=1) as fast as the pipe takes
//            them; the answer is the monotonic time in ns when it began
//   latency  on GET /go, writes "T <monotonic ns> <n>" every 10 ms for 2 s
//   start    records when it started in BENCH_STAMP (JSON, epoch ms)
// and keeps listening until it is stopped.
'use strict';

const firstLine = performance.timeOrigin + performance.now();
const fs = require('node:fs');
const http = require('node:http');
const { makeLines } = require('./lines.js');

const env = process.env;
const mode = env.BENCH_MODE || 'start';

// Writes `buffer` in big slices, waiting for 'drain' whenever the stream
// says its buffer is full; `done` runs once the last slice is written.
function writeAll(buffer, done) {
  const slice = 1 << 20;
  let at = 0;
  const next = () => {
    while (at < buffer.length) {
      const end = Math.min(at + slice, buffer.length);
      const more = process.stdout.write(buffer.subarray(at, end), end === buffer.length ? done : undefined);
      at = end;
      if (!more && at < buffer.length) {
        process.stdout.once('drain', next);
        return;
      }
    }
  };
  next();
}

let flood = null;
if (mode === 'flood') {
  // Laid out before listening, so that the flood is only writing.
  flood = makeLines(0, Number(env.BENCH_LINES), Number(env.BENCH_SIZE), env.BENCH_INVALID === '1');
}

function latency() {
  let n = 0;
  const start = process.hrtime.bigint();
  const tick = () => {
    process.stdout.write(`T ${process.hrtime.bigint()} ${n}\n`);
    n += 1;
    if (n < 200) {
      // Against the start, so that the period does not drift.
      const due = Number(start / 1000000n) + n * 10 - Number(process.hrtime.bigint() / 1000000n);
      setTimeout(tick, Math.max(0, due));
    }
  };
  tick();
}

const server = http.createServer((request, response) => {
  if (request.url !== '/go') {
    response.end('bench backend\n');
    return;
  }
  const began = process.hrtime.bigint();
  response.end(String(began));
  // Standard output ends with the flood, so that a relay that buffers (sed)
  // lets its last lines go; the server goes on listening. /dev/null takes
  // descriptor 1, so that nothing opened later can receive stray output.
  if (mode === 'flood') {
    setImmediate(() => writeAll(flood, () => {
      fs.closeSync(1);
      fs.openSync('/dev/null', 'w');
    }));
  }
  if (mode === 'latency') setImmediate(latency);
});

server.listen(Number(env.PORT), '127.0.0.1', () => {
  if (mode === 'start' && env.BENCH_STAMP) {
    const listening = performance.timeOrigin + performance.now();
    // Renamed into place, so that the reader never sees it half-written.
    fs.writeFileSync(`${env.BENCH_STAMP}.tmp`, JSON.stringify({
      process: performance.timeOrigin,
      firstLine,
      listening,
    }));
    fs.renameSync(`${env.BENCH_STAMP}.tmp`, env.BENCH_STAMP);
  }
});
