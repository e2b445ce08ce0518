#!/usr/bin/env python3
"""Decodes an 8-bit RGBA PNG into raw RGBA bytes (rows top to bottom).

The build embeds the result as the default window icon, which GTK takes as a
plain pixel buffer; doing the decode here keeps the C++ side free of an image
library just for that. Only the one PNG flavour our own icon generator emits
is accepted (8-bit, colour type 6, non-interlaced); anything else is refused
rather than guessed at, so a wrong icon file fails the build loudly.

Usage: png_to_rgba.py IN.png OUT.rgba
"""

import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
BPP = 4  # bytes per pixel for 8-bit RGBA


class PngError(Exception):
    pass


def read_chunks(data):
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file (bad signature)")
    pos = len(SIGNATURE)
    while True:
        if pos + 8 > len(data):
            raise PngError("truncated file (missing IEND chunk)")
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4 : pos + 8]
        end = pos + 8 + length
        if end + 4 > len(data):
            raise PngError(f"truncated {kind.decode('latin-1')!r} chunk")
        body = data[pos + 4 : end]
        (crc,) = struct.unpack_from(">I", data, end)
        if zlib.crc32(body) & 0xFFFFFFFF != crc:
            raise PngError(f"CRC mismatch in {kind.decode('latin-1')!r} chunk")
        yield kind, data[pos + 8 : end]
        if kind == b"IEND":
            return
        pos = end + 4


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


def unfilter(raw, width, height):
    stride = width * BPP
    if len(raw) != height * (stride + 1):
        raise PngError(
            f"image data is {len(raw)} bytes, expected {height * (stride + 1)} "
            f"for {width}x{height}"
        )
    out = bytearray(height * stride)
    prev = bytearray(stride)  # the row above the first row counts as zeros
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1 : start + 1 + stride])
        if kind == 0:
            pass
        elif kind == 1:
            for i in range(BPP, stride):
                line[i] = (line[i] + line[i - BPP]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - BPP] if i >= BPP else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                if i >= BPP:
                    pred = paeth(line[i - BPP], prev[i], prev[i - BPP])
                else:
                    pred = prev[i]  # paeth(0, b, 0) is always b
                line[i] = (line[i] + pred) & 0xFF
        else:
            raise PngError(f"row {y} has unknown filter type {kind}")
        out[y * stride : (y + 1) * stride] = line
        prev = line
    return bytes(out)


def decode(data):
    header = None
    idat = bytearray()
    for kind, body in read_chunks(data):
        if header is None:
            if kind != b"IHDR":
                raise PngError("first chunk is not IHDR")
            if len(body) != 13:
                raise PngError("IHDR chunk has the wrong length")
            header = struct.unpack(">IIBBBBB", body)
            width, height, depth, colour, compression, filt, interlace = header
            if width == 0 or height == 0:
                raise PngError("image has zero width or height")
            if depth != 8 or colour != 6:
                raise PngError(
                    f"unsupported format (bit depth {depth}, colour type {colour}); "
                    "only 8-bit RGBA (colour type 6) is accepted"
                )
            if compression != 0 or filt != 0:
                raise PngError("unknown compression or filter method")
            if interlace != 0:
                raise PngError("interlaced PNGs are not supported")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        elif kind == b"IHDR":
            raise PngError("duplicate IHDR chunk")
        elif kind[0] & 0x20 == 0 and kind != b"PLTE":
            # Upper-case first letter marks a chunk a decoder must understand;
            # PLTE is only a suggested palette for RGBA and can be ignored.
            raise PngError(f"unknown critical chunk {kind.decode('latin-1')!r}")
    if not idat:
        raise PngError("no IDAT chunk")
    width, height = header[0], header[1]
    inflater = zlib.decompressobj()
    try:
        raw = inflater.decompress(bytes(idat)) + inflater.flush()
    except zlib.error as e:
        raise PngError(f"corrupt image data: {e}") from None
    if not inflater.eof:
        raise PngError("image data is truncated (zlib stream incomplete)")
    return width, height, unfilter(raw, width, height)


def main(argv):
    if len(argv) != 3:
        print("usage: png_to_rgba.py IN.png OUT.rgba", file=sys.stderr)
        return 1
    src, dst = argv[1], argv[2]
    try:
        with open(src, "rb") as f:
            data = f.read()
        _, _, pixels = decode(data)
    except (OSError, PngError) as e:
        print(f"png_to_rgba: {src}: {e}", file=sys.stderr)
        return 1
    # Write through a temporary name so an interrupted build never leaves a
    # short file behind that a later incremental build would accept.
    tmp = dst + ".tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(pixels)
        os.replace(tmp, dst)
    except OSError as e:
        print(f"png_to_rgba: {dst}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
