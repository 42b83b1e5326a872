// The lines the flood backend writes, made the same way by the backend and
// by the driver that checks what a relay delivered.
'use strict';

const FILLER = Buffer.from('the quick brown fox jumps over the lazy dog 0123456789 ');

// Bytes that are not UTF-8, one set per line in turn: a lone lead byte, a
// lone continuation byte, a truncated sequence, a surrogate, an overlong
// form, and a byte that never occurs in UTF-8, each beside valid text.
const INVALID = [
  Buffer.from([0xc3, 0xa9, 0xff, 0x20]),
  Buffer.from([0x80, 0x61, 0xe2, 0x82]),
  Buffer.from([0xed, 0xa0, 0x80, 0x62]),
  Buffer.from([0xc0, 0xaf, 0xf5, 0x63]),
];

// Lines [first, first + count) of `size` bytes each, line feed included, as
// one buffer. Every line starts with its number, so that the last one is
// recognisable in a relay's output whatever the relay put before it.
function makeLines(first, count, size, invalid) {
  if (size < 24) throw new Error('lines of at least 24 bytes');
  const out = Buffer.allocUnsafe(count * size);
  // One line's filler, laid once and copied for every line.
  const template = Buffer.allocUnsafe(size);
  for (let i = 0; i < size; i++) template[i] = FILLER[i % FILLER.length];
  template[size - 1] = 0x0a;
  for (let n = 0; n < count; n++) {
    const at = n * size;
    template.copy(out, at);
    out.write(lineLabel(first + n), at, 'latin1');
    if (invalid) INVALID[(first + n) % INVALID.length].copy(out, at + 11);
  }
  return out;
}

function lineLabel(number) {
  return 'L' + String(number).padStart(9, '0') + ' ';
}

module.exports = { makeLines, lineLabel };
