#!/usr/bin/env python3
"""Reads a grayscale BMP file written by libqeltra back with an independent decoder (PIL) and
compares it with what the test expects.

    pil_readback.py FILE.bmp WIDTH HEIGHT EXPECTED.raw

EXPECTED.raw holds WIDTH x HEIGHT bytes: the picture as a viewer shows it, top row first, no row
padding. Besides PIL's pixels the script checks the headers, the file size and the gray palette
from the raw bytes (with struct, not with the library's code). Exit status 0 when everything
matches, 1 with a message on standard error otherwise.
"""
import os
import struct
import sys

from PIL import Image

PIXEL_OFFSET = 1078


def fail(message):
    print(f"pil_readback: {sys.argv[1]}: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    path, width, height, expected_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(expected_path, "rb") as f:
        expected = f.read()
    if len(expected) != width * height:
        fail(f"expected file holds {len(expected)} bytes, not {width} x {height}")

    stride = (width + 3) // 4 * 4
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) != PIXEL_OFFSET + stride * height:
        fail(f"file size {len(raw)}, expected {PIXEL_OFFSET + stride * height}")

    # File header and info header, as the BMP format defines them.
    sig, file_size, res1, res2, offset = struct.unpack_from("<2sIHHI", raw, 0)
    (hsize, w, h, planes, bpp, compression, image_size, xres, yres, used,
     important) = struct.unpack_from("<IiiHHIIiiII", raw, 14)
    fields = dict(signature=sig, file_size=file_size, reserved1=res1, reserved2=res2, offset=offset,
                  header_size=hsize, width=w, height=h, planes=planes, bpp=bpp,
                  compression=compression, image_size=image_size, xres=xres, yres=yres,
                  colours_used=used, important=important)
    wanted = dict(signature=b"BM", file_size=len(raw), reserved1=0, reserved2=0, offset=PIXEL_OFFSET,
                  header_size=40, width=width, height=height, planes=1, bpp=8, compression=0,
                  image_size=0, xres=0, yres=0, colours_used=256, important=256)
    for name, value in wanted.items():
        if fields[name] != value:
            fail(f"header field {name} is {fields[name]!r}, expected {value!r}")

    palette = raw[54:PIXEL_OFFSET]
    ramp = b"".join(bytes((i, i, i, 0)) for i in range(256))
    if palette != ramp:
        fail("palette is not the 256-step gray ramp")

    with Image.open(path) as im:
        if im.format != "BMP":
            fail(f"PIL reads format {im.format}")
        if im.size != (width, height):
            fail(f"PIL reads size {im.size}, expected {(width, height)}")
        if im.mode == "P":
            # A palette image: map each index through PIL's view of the palette.
            pal = im.getpalette()
            gray = [pal[3 * i] for i in range(256)]
            if any(pal[3 * i] != i or pal[3 * i + 1] != i or pal[3 * i + 2] != i for i in range(256)):
                fail("PIL reads a palette that is not the gray ramp")
            pixels = bytes(gray[v] for v in im.getdata())
        elif im.mode == "L":
            pixels = bytes(im.getdata())
        else:
            fail(f"PIL reads mode {im.mode}, expected L or P")

    if pixels != expected:
        for i, (a, b) in enumerate(zip(pixels, expected)):
            if a != b:
                fail(f"pixel (x={i % width}, y={i // width} from the top) is {a}, expected {b}")
        fail("pixels differ")


if __name__ == "__main__":
    main()
