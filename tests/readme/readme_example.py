"""Runs the README's first program as the README says: the C example saved as first.c, built and
run against the build tree, then installed into $HOME/.local and built through pkg-config, each
line of the section as it stands (only the port of the simulator and the compiler's path differ).
Then every C program of the docs/ pages (a C block with a main function), built against the build
tree the same way and run against the same simulator (port 4370 in it is the simulator's port);
each must exit with 0."""
import argparse
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--readme", required=True)
parser.add_argument("--docs", required=True)
parser.add_argument("--source", required=True)
parser.add_argument("--build", required=True)
parser.add_argument("--sim", required=True)
parser.add_argument("--cc", required=True)
parser.add_argument("--cmake", required=True)
args = parser.parse_args()

text = pathlib.Path(args.readme).read_text()
section = re.search(r"^## A first program\n(.*?)^## ", text, re.S | re.M)
if not section:
    sys.exit("README.md has no section 'A first program'")
section = section.group(1)
blocks = re.findall(r"```c\n(.*?)```", section, re.S)
if not blocks:
    sys.exit("the first program section has no C example")
source = blocks[0]
prose = re.sub(r"```.*?```", "", section, flags=re.S)
commands = [line[4:] for line in prose.splitlines() if line.startswith("    ") and not line.startswith("     ")]
runs = sum(1 for c in commands if c == "./first")
if runs != 2 or not any(c.startswith("cc ") and "pkg-config" in c for c in commands):
    sys.exit(f"expected a build-tree and a pkg-config build, each with ./first: {commands!r}")

sim = subprocess.Popen([args.sim, "--udp", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
try:
    line = sim.stdout.readline()
    match = re.search(r"listening on udp 127\.0\.0\.1:(\d+)", line)
    if not match:
        sys.exit(f"unexpected first line of the simulator: {line!r}")
    if "port=4370" not in source:
        sys.exit("the example no longer names port=4370")
    with tempfile.TemporaryDirectory() as work:
        # The source root as the README's reader has it: include/, the build tree as build/.
        os.symlink(os.path.join(args.source, "include"), os.path.join(work, "include"))
        os.symlink(args.build, os.path.join(work, "build"))
        pathlib.Path(work, "first.c").write_text(source.replace("port=4370", f"port={match.group(1)}"))
        os.makedirs(os.path.join(work, "home"))
        script = ["set -ex"]
        for command in commands:
            if command.startswith("cc "):
                command = shlex.quote(args.cc) + " -Wall -Werror" + command[2:]
            elif command.startswith("cmake "):
                command = shlex.quote(args.cmake) + command[5:] + " >/dev/null"
            elif command == "./first":  # a sanitizer build's runtime, for the plain program alone
                command = 'LD_PRELOAD="$QELTRA_TEST_PRELOAD" ./first'
            script.append(command)
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "LD_PRELOAD", "QELTRA_LIBRARY")}
        env["HOME"] = os.path.join(work, "home")
        env.setdefault("QELTRA_TEST_PRELOAD", "")
        run = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True, timeout=240,
                             env=env, cwd=work)
        print(run.stdout, run.stderr)
        if run.returncode != 0 or run.stdout.count("records") != 2 or "libqeltra " not in run.stdout:
            sys.exit(f"the README's lines failed with status {run.returncode}")
        installed = pathlib.Path(work, "home", ".local", "include", "qeltra_util.h")
        if not installed.exists():
            sys.exit("the install line installed no headers")
        # The programs of the docs/ pages.
        programs = []
        for page in sorted(pathlib.Path(args.docs).glob("*.md")):
            for number, block in enumerate(re.findall(r"```c\n(.*?)```", page.read_text(), re.S)):
                if re.search(r"^int main\(", block, re.M):
                    programs.append((f"{page.stem}_{number}", page.name, block))
        if not programs:
            sys.exit("no page of docs/ holds a C program")
        failed = []
        for name, page, block in programs:
            pathlib.Path(work, name + ".c").write_text(re.sub(r"\b4370\b", match.group(1), block))
            build = subprocess.run([args.cc, "-Wall", "-Werror", name + ".c", "-Iinclude", "-Lbuild/lib",
                                    "-Wl,-rpath," + os.path.join(work, "build", "lib"), "-lqeltra", "-o", name],
                                   capture_output=True, text=True, env=env, cwd=work)
            if build.returncode != 0:
                print(f"{page}: the program does not build\n{build.stderr}")
                failed.append(page)
                continue
            run = subprocess.run(["./" + name], capture_output=True, text=True, timeout=60, cwd=work,
                                 env=dict(env, LD_PRELOAD=env["QELTRA_TEST_PRELOAD"]))
            print(f"{page}: exit {run.returncode}\n{run.stdout}{run.stderr}")
            if run.returncode != 0:
                failed.append(page)
        if failed:
            sys.exit(f"docs/ programs failed: {failed}")
finally:
    sim.terminate()
    sim.wait(timeout=10)
print(f"README example: 2 passed; docs/ programs: {len(programs)} passed, 0 failed")
