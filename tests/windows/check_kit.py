#!/usr/bin/env python3
"""Checks the Windows kit that tools/windows-sdk made:  check_kit.py KIT_DIR
Both architectures hold the DLLs, qeltra.exe and the three import files, the x86 .def carries the
stdcall sizes and the x64 one plain names, the C# binding and the documents are there (the README's
links resolve), and nothing of the Linux install (pkg-config file, Python package, CMake package) is."""
import os
import re
import subprocess
import sys
import zipfile

kit = sys.argv[1].rstrip("/")
problems = []
files = {os.path.relpath(os.path.join(d, f), kit) for d, _, names in os.walk(kit) for f in names}
wanted = {"include/qeltra.h", "include/qeltra_util.h", "include/qeltra_transport.h", "include/qeltra_webtable.h",
          "README.md", "LICENSE", "docs/windows.md", "dotnet/Native.cs", "dotnet/Device.cs", "dotnet/Codes.cs"}
for arch in ("x86", "x64"):
    wanted |= {f"{arch}/bin/{name}" for name in ("qeltra.dll", "netwire.dll", "serwire.dll", "webtable.dll", "qeltra.exe")}
    wanted |= {f"{arch}/lib/{name}" for name in ("qeltra.lib", "qeltra.def", "libqeltra.dll.a")}
problems += [f"missing {name}" for name in sorted(wanted - files)]
problems += [f"not for Windows: {name}" for name in sorted(files)
             if re.search(r"\.pc$|\.py$|/cmake/|pkgconfig|python|\.lua$|tests/", name) and not name.startswith("docs/")]
exports = {}
for arch in ("x86", "x64"):
    path = os.path.join(kit, arch, "lib", "qeltra.def")
    if os.path.exists(path):
        lines = [line.split() for line in open(path) if line.startswith("    ")]
        exports[arch] = [words[0] for words in lines]
if len(exports.get("x86", [])) != 25 or not all(re.fullmatch(r"\w+@\d+", e) for e in exports["x86"]):
    problems.append(f"x86 qeltra.def: not 25 names with their stdcall sizes: {exports.get('x86')}")
if len(exports.get("x64", [])) != 25 or not all(re.fullmatch(r"\w+", e) for e in exports["x64"]):
    problems.append(f"x64 qeltra.def: not 25 plain names: {exports.get('x64')}")
if exports.get("x86") and exports.get("x64") and [e.split("@")[0] for e in exports["x86"]] != exports["x64"]:
    problems.append("the two qeltra.def files name different functions")
with zipfile.ZipFile(kit + ".zip") as archive:
    top = os.path.basename(kit) + "/"
    zipped = {name[len(top):] for name in archive.namelist() if name.startswith(top) and not name.endswith("/")}
    if zipped != files:
        problems.append(f"the ZIP differs from the tree: {sorted(zipped ^ files)}")
# The README's links lead to pages of the kit.
links = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readme",
                                                     "links.py"), kit], capture_output=True, text=True, timeout=60)
if links.returncode != 0:
    problems.append(f"README links: {links.stdout}{links.stderr}".strip())
for problem in problems:
    print("check_kit:", problem, file=sys.stderr)
if not problems:
    print(f"check_kit: {kit} holds both architectures ({len(files)} files)")
sys.exit(1 if problems else 0)
