#!/usr/bin/env python3
"""qeltra.exe base64 passes binary data through standard input and output unchanged:
   base64_binary_test.py EMULATOR QELTRA_EXE
3000 seeded random bytes (with every byte value that text mode would change: 0x1A, CR, LF) are
encoded and decoded again under Wine, and both directions are compared with Python's own Base64."""
import base64
import random
import subprocess
import sys

emulator, tool = sys.argv[1:3]
data = bytearray(random.Random(27).randbytes(3000))
data[100:106] = b"\x1a\r\n\n\r\x1a"  # end of file in text mode, and the line ends it rewrites


def run(direction, stdin):
    done = subprocess.run([emulator, tool, "base64", direction], input=stdin, capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"qeltra base64 {direction}: exit {done.returncode}\n{done.stderr.decode(errors='replace')}")
    return done.stdout


encoded = run("encode", bytes(data))
expected = base64.b64encode(data) + b"\n"
if encoded != expected:
    sys.exit(f"encode: {len(encoded)} bytes out, expected {len(expected)}; first difference at "
             f"{next((i for i, (a, b) in enumerate(zip(encoded, expected)) if a != b), min(len(encoded), len(expected)))}")
decoded = run("decode", encoded)
if decoded != data:
    sys.exit(f"decode: {len(decoded)} bytes out, expected {len(data)}; first difference at "
             f"{next((i for i, (a, b) in enumerate(zip(decoded, data)) if a != b), min(len(decoded), len(data)))}")
print("3000 bytes round-tripped")
