#!/usr/bin/env python3
"""Draws Quillet's icon and writes every icon file the build and packaging use.

Standard library only, so the artwork can be regenerated on any machine that
has Python 3, with no imaging packages installed. The output is byte-for-byte
reproducible (no timestamps, fixed compression level, deterministic filter
choice), so regenerating never produces a spurious diff.

Usage: scripts/make-icons.py   (writes into the repository this script is in)
"""

import math
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

BACKGROUND = (0x1E, 0x24, 0x30)
BLUE = (0x3B, 0x82, 0xF6)
GREEN = (0x22, 0xC5, 0x5E)
ORANGE = (0xF9, 0x73, 0x16)


def rounded_box_distance(px, py, x0, y0, x1, y1, radius):
    """Signed distance from (px, py) to a rounded rectangle; negative inside."""
    hx = (x1 - x0) / 2.0
    hy = (y1 - y0) / 2.0
    qx = abs(px - (x0 + hx)) - (hx - radius)
    qy = abs(py - (y0 + hy)) - (hy - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def coverage(distance):
    # One pixel wide ramp centred on the edge: cheap anti-aliasing that is
    # exact for straight edges lying on pixel boundaries, so those stay crisp.
    return min(max(0.5 - distance, 0.0), 1.0)


def layout(n):
    """Pixel rectangles (x0, y0, x1, y1) for the three tiles of an n-px icon.

    Tile edges are snapped to whole pixels so small sizes stay sharp instead
    of smearing every edge across two pixels.
    """
    gap = max(1, round(n * 0.08))
    tile = max(2, round((n - 2 * n * 0.17 - gap) / 2))
    span = 2 * tile + gap
    left = (n - span) // 2
    top = (n - span) // 2
    blue = (left, top, left + tile, top + tile)
    green = (left, top + tile + gap, left + tile, top + span)
    orange = (left + tile + gap, top, left + span, top + span)
    return [(blue, BLUE), (green, GREEN), (orange, ORANGE)]


def render(n):
    """Returns the n x n artwork as rows of straight (non-premultiplied) RGBA."""
    outer_radius = n * 0.18
    # Tiles get a slight rounding only once it spans a couple of pixels; at
    # smaller sizes it just leaves stray half-blended corner pixels.
    tile_radius = n * 0.035 if n * 0.035 >= 2.0 else 0.0
    tiles = layout(n)
    rows = []
    for y in range(n):
        row = bytearray(4 * n)
        py = y + 0.5
        for x in range(n):
            px = x + 0.5
            alpha = coverage(rounded_box_distance(px, py, 0, 0, n, n, outer_radius))
            if alpha <= 0.0:
                continue  # fully transparent: leave as 0,0,0,0
            r, g, b = BACKGROUND
            for (x0, y0, x1, y1), colour in tiles:
                if px < x0 - 1 or px > x1 + 1 or py < y0 - 1 or py > y1 + 1:
                    continue
                c = coverage(rounded_box_distance(px, py, x0, y0, x1, y1, tile_radius))
                if c > 0.0:
                    r = r + (colour[0] - r) * c
                    g = g + (colour[1] - g) * c
                    b = b + (colour[2] - b) * c
            i = 4 * x
            row[i] = round(r)
            row[i + 1] = round(g)
            row[i + 2] = round(b)
            row[i + 3] = round(alpha * 255)
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa = abs(p - a)
    pb = abs(p - b)
    pc = abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    if pb <= pc:
        return b
    return c


def filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            pred = 0
        elif kind == 1:
            pred = a
        elif kind == 2:
            pred = b
        elif kind == 3:
            pred = (a + b) // 2
        else:
            pred = paeth(a, b, c)
        out[i] = (v - pred) & 0xFF
    return out


def choose_filtered_row(row, prev, bpp):
    # The usual minimum-sum-of-absolute-differences heuristic: it makes the
    # files noticeably smaller than always using filter 0, and ties resolve
    # to the lowest filter number so the choice is deterministic.
    best = None
    for kind in range(5):
        filtered = filter_row(kind, row, prev, bpp)
        score = sum(v if v < 128 else 256 - v for v in filtered)
        if best is None or score < best[0]:
            best = (score, kind, filtered)
    return bytes([best[1]]) + bytes(best[2])


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows):
    height = len(rows)
    width = len(rows[0]) // 4
    raw = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        raw += choose_filtered_row(row, prev, 4)
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def build_ico(pngs):
    """ICO holding PNG-compressed images; pngs is a list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries = b""
    payload = b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size  # the format stores 256 as 0
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        payload += data
        offset += len(data)
    return header + entries + payload


def build_icns(entries):
    """icns container; entries is a list of (four-char type, png bytes)."""
    body = b""
    for kind, data in entries:
        body += kind + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    cache = {}

    def png(size):
        if size not in cache:
            cache[size] = encode_png(render(size))
        return cache[size]

    outputs = {
        "icons/32x32.png": png(32),
        "icons/128x128.png": png(128),
        "icons/128x128@2x.png": png(256),
        "icons/icon.ico": build_ico([(s, png(s)) for s in (16, 32, 48, 256)]),
        "icons/icon.icns": build_icns(
            [
                (b"icp4", png(16)),
                (b"icp5", png(32)),
                (b"ic07", png(128)),
                (b"ic08", png(256)),
                (b"ic09", png(512)),
            ]
        ),
        "launcher/icon.png": png(256),
    }
    for rel, data in outputs.items():
        path = ROOT / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        print(f"make-icons: wrote {rel} ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
