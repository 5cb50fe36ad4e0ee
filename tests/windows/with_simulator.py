#!/usr/bin/env python3
"""Runs a program (a Windows one under Wine) against the Linux simulator on loopback.

  with_simulator.py SIMULATOR [--https] [--serial [COMn --wineprefix DIR]] [--simulator-arg ARG]...
                    [--no-overlaps] -- PROGRAM [ARG...]

Starts SIMULATOR with UDP and HTTP on ephemeral loopback ports (with --https also HTTPS, with a
throw-away self-signed certificate for 127.0.0.1 and localhost made by openssl; with --serial also
its serial side on a pseudo-terminal, which the Wine prefix's dosdevices link COMn names; with
--serial and no --wineprefix, for a Linux program, "{serial}" is the pseudo-terminal's path), runs
PROGRAM with every "{udp_port}", "{http_port}", "{https_port}" and "{serial}" in its arguments
replaced, and the same values in QELTRA_SIM_UDP_PORT, QELTRA_SIM_HTTP_PORT, QELTRA_SIM_HTTPS_PORT
and QELTRA_SIM_SERIAL, and exits with its status. The simulator, the link and the certificate are
gone afterwards. Each --simulator-arg is handed to the simulator as it is ("--modem"). With
--no-overlaps it also fails unless the simulator, stopped after PROGRAM, reports that no frames
overlapped on its serial line.
"""
import argparse
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

START_SECONDS = 30
RUN_SECONDS = 600


def make_certificate(directory):
    cert, key = os.path.join(directory, "loopback.pem"), os.path.join(directory, "loopback.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=qeltra-test",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def listening_lines(process, count):
    """The simulator's first `count` "listening on" lines, as {kind: endpoint}."""
    found = {}
    pending = b""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + START_SECONDS
    while len(found) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not selector.select(left):
            raise RuntimeError("the simulator did not start in time")
        piece = os.read(process.stdout.fileno(), 4096)
        if not piece:
            raise RuntimeError("the simulator ended before it listened")
        pending += piece
        *lines, pending = pending.split(b"\n")
        for line in lines:
            words = line.decode(errors="replace").split()
            if words[:3] == ["qeltra-sim", "listening", "on"] and len(words) == 5:
                found[words[3]] = words[4]
    return found


def port_of(endpoint):
    return endpoint.rsplit(":", 1)[1]


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("simulator")
    parser.add_argument("--https", action="store_true")
    parser.add_argument("--serial", nargs="?", const="")
    parser.add_argument("--wineprefix")
    parser.add_argument("--simulator-arg", action="append", default=[])
    parser.add_argument("--no-overlaps", action="store_true")
    args = parser.parse_args(argv[:split])
    command = argv[split + 1:]
    if not command or (args.serial and not args.wineprefix):
        parser.error("a program is needed after --, and --serial COMn needs --wineprefix")

    scratch = tempfile.mkdtemp(prefix="qeltra-wine-")
    link = None
    simulator = None
    try:
        arguments = [args.simulator, "--udp", "127.0.0.1:0", "--http", "127.0.0.1:0"]
        if args.https:
            cert, key = make_certificate(scratch)
            arguments += ["--https", "127.0.0.1:0", "--cert", cert, "--key", key]
        if args.serial is not None:
            arguments += ["--serial"]
        arguments += args.simulator_arg
        simulator = subprocess.Popen(arguments, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        endpoints = listening_lines(simulator, 2 + bool(args.https) + (args.serial is not None))
        # Nothing else is printed; the pipe is left alone from here on.
        values = {"udp_port": port_of(endpoints["udp"]), "http_port": port_of(endpoints["http"])}
        if args.https:
            values["https_port"] = port_of(endpoints["https"])
        if args.serial:
            link = os.path.join(args.wineprefix, "dosdevices", args.serial.lower())
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(endpoints["serial"], link)
            values["serial"] = args.serial
        elif args.serial is not None:
            values["serial"] = endpoints["serial"]
        environment = dict(os.environ)
        for name, value in values.items():
            environment["QELTRA_SIM_" + name.upper()] = value
            command = [word.replace("{" + name + "}", value) for word in command]
        try:
            status = subprocess.run(command, env=environment, timeout=RUN_SECONDS).returncode
        except subprocess.TimeoutExpired:
            print(f"with_simulator: {command[-1]} did not end within {RUN_SECONDS} s", file=sys.stderr)
            return 1
        if args.no_overlaps:
            simulator.send_signal(signal.SIGTERM)
            rest, _ = simulator.communicate(timeout=30)
            report = [line for line in rest.decode(errors="replace").splitlines() if "overlapping frames" in line]
            if report != ["qeltra-sim: 0 overlapping frames on the serial line"]:
                print(f"with_simulator: the serial line reported {report or 'nothing'}", file=sys.stderr)
                return status or 1
        return status
    finally:
        if link and os.path.lexists(link):
            os.unlink(link)
        if simulator is not None and simulator.poll() is None:
            simulator.send_signal(signal.SIGTERM)
            try:
                simulator.wait(timeout=10)
            except subprocess.TimeoutExpired:
                simulator.kill()
                simulator.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
