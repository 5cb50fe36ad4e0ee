"""Compiles the C example of README.md against the build tree and runs it against qeltra-sim."""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--readme", required=True)
parser.add_argument("--include", required=True)
parser.add_argument("--lib", required=True)
parser.add_argument("--sim", required=True)
parser.add_argument("--cc", required=True)
args = parser.parse_args()

text = pathlib.Path(args.readme).read_text()
blocks = re.findall(r"```c\n(.*?)```", text, re.S)
if not blocks:
    sys.exit("README.md has no C example")
source = blocks[0]

sim = subprocess.Popen([args.sim, "--udp", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
try:
    line = sim.stdout.readline()
    match = re.search(r"listening on udp 127\.0\.0\.1:(\d+)", line)
    if not match:
        sys.exit(f"unexpected first line of the simulator: {line!r}")
    port = match.group(1)
    if "port=4370" not in source:
        sys.exit("the example no longer names port=4370")
    with tempfile.TemporaryDirectory() as work:
        c_file = pathlib.Path(work, "example.c")
        c_file.write_text(source.replace("port=4370", f"port={port}"))
        program = pathlib.Path(work, "example")
        subprocess.run([args.cc, "-std=c11", "-Wall", "-Werror", str(c_file), "-I", args.include, "-L", args.lib,
                        f"-Wl,-rpath,{args.lib}", "-lqeltra", "-o", str(program)], check=True)
        env = dict(os.environ)
        if os.environ.get("QELTRA_TEST_PRELOAD"):  # a sanitizer build's runtime, for the plain program
            env["LD_PRELOAD"] = os.environ["QELTRA_TEST_PRELOAD"]
        run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, env=env)
        print(run.stdout, run.stderr)
        if run.returncode != 0 or "records" not in run.stdout:
            sys.exit(f"the example failed with status {run.returncode}")
finally:
    sim.terminate()
    sim.wait(timeout=10)
print("README example: 1 passed, 0 failed")
