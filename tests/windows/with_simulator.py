#!/usr/bin/env python3
"""Runs a program against the Linux simulator on an ephemeral loopback port.

    with_simulator.py SIMULATOR -- PROGRAM [ARG...]

Starts SIMULATOR --udp 127.0.0.1:0, reads the port it prints, runs PROGRAM with every "{udp_port}"
in its arguments replaced by that port, stops the simulator and exits with the program's status.
"""
import re
import select
import subprocess
import sys


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    simulator, program = sys.argv[1], sys.argv[3:]
    sim = subprocess.Popen([simulator, "--udp", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([sim.stdout], [], [], 30)
        line = sim.stdout.readline() if ready else ""
        match = re.search(r"listening on udp [^\s]*:(\d+)", line)
        if not match:
            print(f"with_simulator: the simulator did not start: {line!r}", file=sys.stderr)
            return 1
        args = [a.replace("{udp_port}", match.group(1)) for a in program]
        try:
            return subprocess.run(args, timeout=600).returncode
        except subprocess.TimeoutExpired:
            print("with_simulator: the program did not end within 600 s", file=sys.stderr)
            return 1
    finally:
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    sys.exit(main())
