#!/usr/bin/env python3
"""Generate launcher/icons/icon.ico (one 32x32, 32-bpp BMP image).

Uses only the standard library so the icon can be regenerated anywhere.
Usage:
    python3 make_icon.py           write icon.ico and /tmp/icon_preview.png, then verify
    python3 make_icon.py --check   verify the committed icon.ico without writing anything
    python3 make_icon.py --png SIZE FILE
                                   draw the same design SIZE pixels square as a PNG (the
                                   Linux package's icons in the desktop's icon theme)
    python3 make_icon.py --welcome-bmp FILE
                                   draw the Windows installer's welcome and finish pages'
                                   picture: the design large on a pale ground, 164x314,
                                   as a 24-bit BMP
"""

import os
import struct
import sys
import zlib

SIZE = 32
SUPERSAMPLE = 8  # per axis; 64 samples per pixel is plenty for smooth 32px edges
ICON_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.ico")
PREVIEW_PATH = "/tmp/icon_preview.png"
PREVIEW_SCALE = 8

GRADIENT_START = (0x66, 0x7E, 0xEA)  # top-left
GRADIENT_END = (0x76, 0x4B, 0xA2)  # bottom-right
WHITE = (255, 255, 255)

# Background tile, in pixel units (0..32 across the whole image).
TILE_MIN, TILE_MAX, TILE_RADIUS = 1.0, 31.0, 6.0

# Bold "W" as one closed outline, clockwise from the top of the left stroke.
# Keeping it a single polygon avoids seams where separate strokes would meet.
W_OUTLINE = [
    (5.6, 8.5), (10.0, 8.5),    # top of left stroke
    (12.6, 18.6),               # inside of left valley
    (14.6, 11.8), (17.4, 11.8), # top of the middle peak
    (19.4, 18.6),               # inside of right valley
    (22.0, 8.5), (26.4, 8.5),   # top of right stroke
    (21.4, 24.0), (17.9, 24.0), # right valley floor
    (16.0, 17.6),               # underside of the middle peak
    (14.1, 24.0), (10.6, 24.0), # left valley floor
]

# NSIS's Modern UI shows its welcome and finish pages' picture at 164x314
# and reads only uncompressed bitmaps. The ground is a tint of the icon's own
# colour, pale enough that the pages' white does not look like a second panel
# beside it.
WELCOME_WIDTH, WELCOME_HEIGHT = 164, 314
WELCOME_ICON_SIZE, WELCOME_ICON_TOP = 112, 44
WELCOME_GROUND = tuple(round(255 - (255 - c) * 0.08) for c in GRADIENT_START)
PIXELS_PER_METRE = 3780  # 96 DPI, the size the pages are laid out for

BITMAPINFOHEADER_SIZE = 40
PIXEL_BYTES = SIZE * SIZE * 4
MASK_ROW_BYTES = ((SIZE + 31) // 32) * 4  # 1 bpp rows are padded to 32 bits
MASK_BYTES = MASK_ROW_BYTES * SIZE
IMAGE_BYTES = BITMAPINFOHEADER_SIZE + PIXEL_BYTES + MASK_BYTES
IMAGE_OFFSET = 6 + 16  # ICONDIR + one ICONDIRENTRY


def in_tile(x, y):
    if not (TILE_MIN <= x <= TILE_MAX and TILE_MIN <= y <= TILE_MAX):
        return False
    # Distance to the nearest corner circle centre, only relevant inside a corner box.
    cx = min(max(x, TILE_MIN + TILE_RADIUS), TILE_MAX - TILE_RADIUS)
    cy = min(max(y, TILE_MIN + TILE_RADIUS), TILE_MAX - TILE_RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= TILE_RADIUS ** 2


def polygon_crossings(y, poly):
    """The x of every edge of `poly` that the horizontal line at `y` crosses.

    A point on that line lies inside when an odd number of them are right of it."""
    crossings = []
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            crossings.append(x1 + (y - y1) * (x2 - x1) / (y2 - y1))
    return crossings


def gradient(x, y):
    t = (x + y - 2 * TILE_MIN) / (2 * (TILE_MAX - TILE_MIN))
    t = min(max(t, 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(GRADIENT_START, GRADIENT_END))


def render(size=SIZE, supersample=SUPERSAMPLE):
    """Return `size` rows (top-down) of (r, g, b, a) tuples, straight alpha.

    The design is drawn in units of the 32-pixel icon; other sizes scale it."""
    scale = SIZE / size
    step = 1.0 / supersample
    offsets = [(i + 0.5) * step for i in range(supersample)]
    samples = supersample * supersample
    rows = []
    for py in range(size):
        # The outline's crossings depend on the sample row only.
        lines = [((py + oy) * scale, polygon_crossings((py + oy) * scale, W_OUTLINE))
                 for oy in offsets]
        row = []
        for px in range(size):
            # Accumulate premultiplied colour so edge pixels do not darken.
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for y, crossings in lines:
                for ox in offsets:
                    x = (px + ox) * scale
                    if not in_tile(x, y):
                        continue
                    covered += 1
                    inside = sum(x < c for c in crossings) % 2 == 1
                    colour = WHITE if inside else gradient(x, y)
                    for c in range(3):
                        acc[c] += colour[c]
            if covered == 0:
                row.append((0, 0, 0, 0))
                continue
            alpha = round(255 * covered / samples)
            rgb = tuple(round(acc[c] / covered) for c in range(3))
            row.append(rgb + (alpha,) if alpha else (0, 0, 0, 0))
        rows.append(row)
    return rows


def build_ico(rows):
    out = bytearray()
    out += struct.pack("<HHH", 0, 1, 1)
    out += struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, IMAGE_BYTES, IMAGE_OFFSET)
    # Height is doubled because the image is followed by its AND mask.
    out += struct.pack("<IiiHHIIiiII", BITMAPINFOHEADER_SIZE, SIZE, SIZE * 2, 1, 32, 0,
                       PIXEL_BYTES + MASK_BYTES, 0, 0, 0, 0)
    for row in reversed(rows):  # DIBs are stored bottom-up
        for r, g, b, a in row:
            out += bytes((b, g, r, a))
    for row in reversed(rows):
        # Old renderers ignore alpha and only honour the mask, so mark the fully clear pixels.
        bits = 0
        for r, g, b, a in row:
            bits = (bits << 1) | (1 if a == 0 else 0)
        bits <<= MASK_ROW_BYTES * 8 - SIZE
        out += bits.to_bytes(MASK_ROW_BYTES, "big")
    return bytes(out)


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def build_png(width, height, colour_type, raw):
    """A PNG of 8-bit samples from `raw`: each row its filter byte, then its pixels."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def build_preview_png(rows, scale):
    """Nearest-neighbour enlargement over a checkerboard so the alpha edges are visible."""
    width = height = SIZE * scale
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter type: none
        for x in range(width):
            r, g, b, a = rows[y // scale][x // scale]
            bg = 0xCC if ((x // 8) + (y // 8)) % 2 else 0xFF
            raw += bytes(round((c * a + bg * (255 - a)) / 255) for c in (r, g, b))
    return build_png(width, height, 2, raw)


def build_rgba_png(rows):
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type: none
        for pixel in row:
            raw += bytes(pixel)
    return build_png(len(rows[0]), len(rows), 6, raw)


def render_at(size):
    """The design drawn `size` pixels square; small sizes get more samples per pixel, so
    that every size has edges as smooth as the 32-pixel icon's."""
    return render(size, max(4, SIZE * SUPERSAMPLE // size))


def write_png(size, path):
    with open(path, "wb") as f:
        f.write(build_rgba_png(render_at(size)))


def build_welcome_bmp():
    icon = render_at(WELCOME_ICON_SIZE)
    left = (WELCOME_WIDTH - WELCOME_ICON_SIZE) // 2
    row_bytes = (WELCOME_WIDTH * 3 + 3) // 4 * 4
    pixels = bytearray()
    for y in reversed(range(WELCOME_HEIGHT)):  # DIBs are stored bottom-up
        start = len(pixels)
        for x in range(WELCOME_WIDTH):
            iy, ix = y - WELCOME_ICON_TOP, x - left
            if 0 <= iy < WELCOME_ICON_SIZE and 0 <= ix < WELCOME_ICON_SIZE:
                *rgb, a = icon[iy][ix]
            else:
                rgb, a = WELCOME_GROUND, 0
            r, g, b = (round((c * a + ground * (255 - a)) / 255) for c, ground in zip(rgb, WELCOME_GROUND))
            pixels += bytes((b, g, r))
        pixels += bytes(row_bytes - (len(pixels) - start))
    offset = 14 + BITMAPINFOHEADER_SIZE
    return (struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
            + struct.pack("<IiiHHIIiiII", BITMAPINFOHEADER_SIZE, WELCOME_WIDTH, WELCOME_HEIGHT, 1, 24,
                          0, len(pixels), PIXELS_PER_METRE, PIXELS_PER_METRE, 0, 0)
            + bytes(pixels))


def check(data, expected):
    """Parse the icon back and confirm every header field; return a list of problems."""
    problems = []

    def expect(label, got, want):
        if got != want:
            problems.append(f"{label}: got {got!r}, expected {want!r}")

    expect("file size", len(data), IMAGE_OFFSET + IMAGE_BYTES)
    if len(data) < IMAGE_OFFSET + BITMAPINFOHEADER_SIZE:
        return problems + ["file too short to hold the headers"]

    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    expect("ICONDIR.reserved", reserved, 0)
    expect("ICONDIR.type", kind, 1)
    expect("ICONDIR.count", count, 1)

    width, height, colours, res, planes, bpp, res_bytes, offset = struct.unpack_from("<BBBBHHII", data, 6)
    expect("entry.width", width, SIZE)
    expect("entry.height", height, SIZE)
    expect("entry.colorCount", colours, 0)
    expect("entry.reserved", res, 0)
    expect("entry.planes", planes, 1)
    expect("entry.bitCount", bpp, 32)
    expect("entry.bytesInRes", res_bytes, IMAGE_BYTES)
    expect("entry.imageOffset", offset, IMAGE_OFFSET)
    expect("entry covers rest of file", offset + res_bytes, len(data))

    (bi_size, bi_width, bi_height, bi_planes, bi_bpp, bi_compression, bi_size_image,
     *_rest) = struct.unpack_from("<IiiHHIIiiII", data, offset)
    expect("biSize", bi_size, BITMAPINFOHEADER_SIZE)
    expect("biWidth", bi_width, SIZE)
    expect("biHeight", bi_height, SIZE * 2)
    expect("biPlanes", bi_planes, 1)
    expect("biBitCount", bi_bpp, 32)
    expect("biCompression", bi_compression, 0)
    expect("biSizeImage", bi_size_image, PIXEL_BYTES + MASK_BYTES)
    if data[offset:offset + 8] == b"\x89PNG\r\n\x1a\n":
        problems.append("image is PNG-compressed, expected a BMP DIB")

    if len(data) == IMAGE_OFFSET + IMAGE_BYTES:
        pixels = data[offset + BITMAPINFOHEADER_SIZE:offset + BITMAPINFOHEADER_SIZE + PIXEL_BYTES]
        mask = data[offset + BITMAPINFOHEADER_SIZE + PIXEL_BYTES:]
        alphas = pixels[3::4]
        for i, alpha in enumerate(alphas):
            row, col = divmod(i, SIZE)
            bit = (mask[row * MASK_ROW_BYTES + col // 8] >> (7 - col % 8)) & 1
            if bit != (alpha == 0):
                problems.append(f"AND mask disagrees with alpha at row {row}, column {col}")
                break
        if not any(a == 0 for a in alphas) or not any(a == 255 for a in alphas):
            problems.append("expected both fully transparent and fully opaque pixels")
        if not any(0 < a < 255 for a in alphas):
            problems.append("expected anti-aliased (partially transparent) edge pixels")

    if data != expected:
        problems.append("icon.ico differs from what this script generates; rerun it")
    return problems


def main(argv):
    if len(argv) == 3 and argv[0] == "--png" and argv[1].isdigit() and int(argv[1]) > 0:
        write_png(int(argv[1]), argv[2])
        return 0
    if len(argv) == 2 and argv[0] == "--welcome-bmp":
        with open(argv[1], "wb") as f:
            f.write(build_welcome_bmp())
        return 0
    if argv not in ([], ["--check"]):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rows = render()
    ico = build_ico(rows)
    if not argv:
        with open(ICON_PATH, "wb") as f:
            f.write(ico)
        with open(PREVIEW_PATH, "wb") as f:
            f.write(build_preview_png(rows, PREVIEW_SCALE))
        print(f"wrote {ICON_PATH} ({len(ico)} bytes) and {PREVIEW_PATH}")
    try:
        with open(ICON_PATH, "rb") as f:
            data = f.read()
    except OSError as err:
        print(f"cannot read {ICON_PATH}: {err}", file=sys.stderr)
        return 1
    problems = check(data, ico)
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"OK: {ICON_PATH} is a single 32x32 32-bpp BMP icon ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
