#!/usr/bin/env python3
"""Runs pil_readback.py on every file that the Windows imaging tests listed for read-back.

    pil_readback_list.py OUT_DIR

Each "readback.list" under OUT_DIR holds lines "FILE.bmp<TAB>WIDTH<TAB>HEIGHT<TAB>EXPECTED.raw",
names relative to the list's directory. Exit status 0 when every file reads back as expected and at
least one was listed, 1 otherwise.
"""
import pathlib
import subprocess
import sys


def main():
    out = pathlib.Path(sys.argv[1])
    checker = pathlib.Path(__file__).with_name("pil_readback.py")
    checked = failed = 0
    for listing in sorted(out.rglob("readback.list")):
        for line in listing.read_text().splitlines():
            bmp, width, height, expected = line.split("\t")
            checked += 1
            args = [sys.executable, str(checker), str(listing.parent / bmp), width, height, str(listing.parent / expected)]
            if subprocess.run(args).returncode != 0:
                failed += 1
    print(f"pil_readback_list: {checked} files checked, {failed} failed")
    return 0 if checked > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
