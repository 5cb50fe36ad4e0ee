#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/): small inputs that reach each
target's deep paths, in the input format that fuzz_device.h describes for the packet targets."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from serial_checks import crc16, crc8  # noqa: E402

OP_EVENT, OP_BULK_BEGIN, OP_BULK_CHUNK = 500, 1500, 1501
REPLY_OK, REPLY_ERROR, REPLY_OK_DATA = 2000, 2001, 2002


def record(code, data=b"", session=0, offset=0, last=False, damaged=False):
    flags = (1 if last else 0) | (4 if damaged else 0)
    return struct.pack("<BHHbH", flags, code, session, offset, len(data)) + data


def raw(data, last=False):
    return struct.pack("<BB", 2 | (1 if last else 0), len(data)) + data


def data_hash(data):
    h = 0
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        shifted = (g >> 24) | (0xFFFFFF00 if g & 0x80000000 else 0)  # an arithmetic shift of a signed g
        h ^= shifted ^ g
    return h % 16711679


def buffer_info(compressed, stored, result):
    return struct.pack("<BiII", 1 if compressed else 0, len(stored), result, data_hash(stored))


def chunks(data, size):
    """The chunk packets of one block: sequence word of the request, session word the index."""
    parts = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    return b"".join(record(OP_BULK_CHUNK, p, session=i) for i, p in enumerate(parts))


def block(data, size=1024):
    return record(OP_BULK_BEGIN, struct.pack("<ii", len(data), size)) + chunks(data, size) + raw(b"", last=True)


def lzo_literals(data):
    """An LZO1X stream that holds `data` (1 to 238 bytes) as one literal run, then the end marker."""
    return bytes([17 + len(data)]) + data + b"\x11\x00\x00"


def serial_frame(packet, device=1, start=0xA8):
    """A packet in the serial line's frame (see transports/serwire/frame.h)."""
    head = bytes([start, device]) + struct.pack("<H", len(packet))
    head += bytes([crc8(head)])
    return head + packet + struct.pack("<H", crc16(head[1:] + packet))


text = bytes(range(32, 127)) * 2
seeds = {
    "receive": {
        "reply": b"\x80\x04" + record(REPLY_OK, b"0123456789", last=True),
        "mixed": b"\x20\x08" + record(OP_EVENT, b"\x01\x02\x03\x04", session=7) + record(REPLY_OK, b"old", offset=-1)
                 + record(REPLY_OK, b"bad", damaged=True) + raw(b"\x01\x02\x03") + record(REPLY_OK, b"ahead", offset=1)
                 + record(REPLY_OK_DATA, b"x" * 1024, last=True),
    },
    "download": {
        "mapped": b"\x01" + struct.pack("<H", 3000) + block(text * 13 + text[:30]),
        "unmapped": b"\x00" + struct.pack("<H", 3000) + record(OP_BULK_BEGIN, struct.pack("<ii", 2100, 1024))
                    + record(OP_BULK_CHUNK, text[:1024] * 1, session=0) + record(OP_BULK_CHUNK, b"z" * 52, session=2)
                    + raw(b"", last=True),
        "direct": b"\x01" + struct.pack("<H", 1024 + 12) + record(OP_BULK_CHUNK, b"direct-bytes", last=True),
        "refused": b"\x01" + struct.pack("<H", 100) + record(REPLY_ERROR, last=True),
    },
    "buffered": {
        "plain": struct.pack("<HH", 4096, 1023) + record(REPLY_OK, buffer_info(False, text[:100], 100), last=True)
                 + block(text[:100]) + record(REPLY_OK, last=True),
        "two-blocks": struct.pack("<HH", 4096, 1023) + record(REPLY_OK, buffer_info(False, text * 8, 1520), last=True)
                      + block(text * 5 + text[:44]) + block(text[44:] + text * 2) + record(REPLY_OK, last=True),
        "compressed": struct.pack("<HH", 4096, 1023)
                      + record(REPLY_OK, buffer_info(True, lzo_literals(text[:20]), 20), last=True)
                      + block(lzo_literals(text[:20])) + record(REPLY_OK, last=True),
        "direct": struct.pack("<HH", 4096, 1023) + record(OP_BULK_CHUNK, b"Result=0\r\n", last=True),
        "too-large": struct.pack("<HH", 64, 1023) + record(REPLY_OK, buffer_info(False, text[:100], 100), last=True)
                     + record(REPLY_OK, last=True),
    },
    "connect": {
        "udp": b"protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0\0"
               b"Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n",
        "http": b"protocol=HTTPS,ipaddress=device.example,port=8443,name=admin,passwd=secret\0"
                b"System.GetTime=2026-12-22 10:11:12",
        "serial": b"protocol=RS485,port=COM1,deviceid=3,baudrate=9600,timeout=,passwd=12\0Result=1\r\n",
        "http-no-name": b"protocol=HTTP,ipaddress=10.0.0.1,passwd=1",
    },
    "serialframe": {
        "two-frames": b"\x01\x07\x00" + serial_frame(text[:8]) + serial_frame(text[:1032]),
        "noise-and-others": b"\x01\x03\x01" + b"\xa8\x00noise" + serial_frame(text[:20], device=2)
                            + serial_frame(text[:20], start=0xA7) + serial_frame(text[:40])[:-1] + b"\xff"
                            + serial_frame(text[:30]),
        "small-buffer": b"\x05\x40\x03" + serial_frame(text[:100], device=5) + serial_frame(text[:12], device=5),
    },
    "devicetime": {
        "good": b"2026-12-22 10:11:12",
        "edge": b"2100-12-31 23:59:59",
        "bad": b"1999-13-32 24:60:61",
    },
    "base64": {
        "text": b"SGVsbG8sIHdvcmxkIQ==",
        "breaks": b"QUJD\r\nREVG R0hJ\nSks=",
        "bad": b"QU\tJD",
    },
    "bmp": {
        "small": b"Width:4\r\nHeight:2\r\nImage:AAECAwQFBgc=",
        "short-image": b"Height: 3 Width: +5 Image:/w==",
        "odd-width": b"Width:3\nHeight:3\nImage:AQIDBAUGBwgJ",
    },
}

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
for target, files in seeds.items():
    os.makedirs(os.path.join(root, target), exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(root, target, name), "wb") as f:
            f.write(content)
print(f"wrote {sum(len(f) for f in seeds.values())} seeds", file=sys.stderr)
