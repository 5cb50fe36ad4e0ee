#!/usr/bin/env python3
"""tools/gen-tables on a copy of the tree: a code renamed in the header reaches the bindings' tables and
the dissector's; a stale copy fails --check without a write and --write once (rewriting it); a fresh
copy passes and is left untouched."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

source = pathlib.Path(sys.argv[1])
COPIES = ("bindings/python/qeltra/_codes.py", "tools/wireshark/qeltra.lua", "bindings/dotnet/Codes.cs")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(tree, mode):
    return subprocess.run([sys.executable, str(source / "tools/gen-tables"), "--source", str(tree), mode],
                          capture_output=True, text=True, timeout=60)


with tempfile.TemporaryDirectory() as work:
    tree = pathlib.Path(work)
    shutil.copytree(source / "include", tree / "include")
    for copy in COPIES:
        (tree / copy).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / copy, tree / copy)
    check(run(tree, "--check").returncode == 0, "the committed copies are stale")

    header = tree / "include/qeltra.h"
    text = header.read_text()
    header.write_text(text.replace("X(QELTRA_OP_BULK_RELEASE,", "X(QELTRA_OP_BULK_LET_GO,").replace(
        "X(QELTRA_RESULT_GAVE_UP, ", "X(QELTRA_RESULT_GIVEN_UP,"))
    before = {copy: (tree / copy).read_text() for copy in COPIES}
    checked = run(tree, "--check")
    check(checked.returncode == 1 and all(c in checked.stderr for c in COPIES), f"--check passed a stale tree: {checked}")
    check(all((tree / c).read_text() == before[c] for c in COPIES), "--check wrote a copy")

    written = run(tree, "--write")
    check(written.returncode == 1, "--write did not fail after rewriting stale copies")
    codes, lua, csharp = ((tree / c).read_text() for c in COPIES)
    check('1502: "OP_BULK_LET_GO"' in codes and "QELTRA_RESULT_GIVEN_UP" in codes, "the binding kept the old names")
    check("QELTRA_RESULT_GIVEN_UP" in csharp and "QELTRA_RESULT_GAVE_UP" not in csharp, "the C# binding kept the old name")
    check('[1502] = "OP_BULK_LET_GO"' in lua and "OP_BULK_LET_GO = 1502" in lua and "OP_BULK_RELEASE" not in lua,
          "the dissector kept the old name")
    check(lua.replace("OP_BULK_LET_GO", "OP_BULK_RELEASE") == before[COPIES[1]], "the dissector changed outside its table")

    stamps = {c: os.stat(tree / c).st_mtime_ns for c in COPIES}
    check(run(tree, "--write").returncode == 0, "--write failed on fresh copies")
    check(all(os.stat(tree / c).st_mtime_ns == stamps[c] for c in COPIES), "--write rewrote a fresh copy")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
