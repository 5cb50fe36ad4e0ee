"""The library's trace (QELTRA_TRACE) read back by tshark with the dissector.

qeltra-sim serves UDP, HTTP (with a user and password) and a serial line; the qeltra tool counts
and appends users over UDP, RS485 and HTTP with `--trace FILE` (and once with QELTRA_TRACE in the
environment), each run appending a section to one file. tshark with tools/wireshark/qeltra.lua
then has to decode every packet as QELTRA (UDP and serial) or HTTP, in the order the runs made
them, and neither the password nor the Basic token may appear anywhere in the file. Also: "%p"
names a file per process, "-" writes hex lines to standard error, and a file that cannot be
written costs one line on standard error and never the call.

Fails (never skips) when tshark is missing.
"""
import argparse
import base64
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--cli", required=True, help="path of the qeltra tool")
parser.add_argument("--sim", required=True, help="path of qeltra-sim")
parser.add_argument("--dissector", required=True, help="path of qeltra.lua")
parser.add_argument("--tshark", required=True, help="path of tshark")
args = parser.parse_args()

if not (args.tshark and os.path.isfile(args.tshark) and os.access(args.tshark, os.X_OK)):
    sys.exit(f"tshark not found ({args.tshark!r}): install Debian's tshark package to run the trace test")

PASSWORD = 4321
WEB_USER, WEB_PASSWORD = "admin", "s3cretWord"
RECORD_PASSWORD = "pinSecret77"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


work = pathlib.Path(tempfile.mkdtemp(prefix="qeltra-trace-"))
trace = work / "trace.pcapng"
sim = subprocess.Popen([args.sim, "--udp", "127.0.0.1:0", "--password", str(PASSWORD), "--http", "127.0.0.1:0",
                        "--http-user", WEB_USER, "--http-password", WEB_PASSWORD, "--serial"],
                       stdout=subprocess.PIPE, text=True)
try:
    found = {}
    while len(found) < 3:
        line = sim.stdout.readline()
        if not line:
            sys.exit("the simulator ended before it listened")
        match = re.search(r"listening on (udp|http|serial) (\S+)", line)
        if match:
            found[match.group(1)] = match.group(2)
    udp_port = int(found["udp"].rsplit(":", 1)[1])
    http_port = int(found["http"].rsplit(":", 1)[1])
    links = {
        "udp": f"protocol=UDP,ipaddress=127.0.0.1,port={udp_port},passwd={PASSWORD},timeout=3000",
        "serial": f"protocol=RS485,port={found['serial']},deviceid=1,passwd={PASSWORD},timeout=3000",
        "http": f"protocol=HTTP,ipaddress=127.0.0.1,port={http_port},name={WEB_USER},passwd={WEB_PASSWORD}",
    }

    def qeltra(*command, env=None, trace_option=True):
        full = [args.cli] + (["--trace", str(trace)] if trace_option else []) + list(command)
        return subprocess.run(full, capture_output=True, text=True, timeout=60, env=env)

    # A record's password field is masked in the HTTP form text; the packet links carry their
    # packets as they are (checksummed), so the records sent there hold none.
    for name, connection in links.items():
        record = "pin=901\tname=Traced" + (f"\tpassword={RECORD_PASSWORD}" if name == "http" else "")
        done = qeltra("--connect", connection, "append", "user", record)
        check(done.returncode == 0, f"{name}: append failed: {done.stderr}")
        done = qeltra("--connect", connection, "count", "user")
        check(done.returncode == 0 and done.stdout.strip().isdigit(), f"{name}: count failed: {done.stderr}")
    # The environment variable alone, as a user sets it.
    env = dict(os.environ, QELTRA_TRACE=str(trace))
    done = qeltra("--connect", links["udp"], "count", "user", env=env, trace_option=False)
    check(done.returncode == 0, f"QELTRA_TRACE: count failed: {done.stderr}")

    decoded = subprocess.run([args.tshark, "-X", f"lua_script:{args.dissector}", "-o", f"qeltra.port:{udp_port}",
                              "-d", f"tcp.port=={http_port},http", "-r", str(trace), "-T", "fields",
                              "-e", "frame.protocols", "-e", "qeltra.code", "-e", "http.request.method",
                              "-e", "http.response.code"],
                             capture_output=True, text=True, timeout=60)
    check(decoded.returncode == 0, f"tshark failed: {decoded.stderr}")
    rows = [line.split("\t") for line in decoded.stdout.splitlines()]
    kinds = []
    for number, row in enumerate(rows, 1):
        protocols = row[0]
        if "qeltra" in protocols:
            check(row[1] != "", f"packet {number} ({protocols}): no QELTRA code")
            kinds.append("serial" if "qeltra_serial" in protocols else "udp")
        elif ":http" in protocols:
            check(row[2] == "POST" or row[3] == "200", f"packet {number}: an HTTP record that is neither: {row}")
            kinds.append("http")
        else:
            check(False, f"packet {number} is not decoded: {protocols}")
    # The runs one after another: UDP (append, count), serial, HTTP, then UDP again.
    runs = [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k]
    check(runs == ["udp", "serial", "http", "udp"], f"the links in the trace, in order: {runs}")
    check(kinds.count("http") == 4 + 4, f"{kinds.count('http')} HTTP records (2 requests, 2 answers, and the "
                                        "clock request and its answer of each Connect)")
    sections = trace.read_bytes().count(b"\x0a\x0d\x0d\x0a")
    check(sections == 7, f"{sections} sections: every run appends one")

    data = trace.read_bytes()
    token = base64.b64encode(f"{WEB_USER}:{WEB_PASSWORD}".encode())
    for secret in (WEB_PASSWORD.encode(), token, RECORD_PASSWORD.encode()):
        check(secret not in data, f"{secret!r} is in the trace")
    check(b"Authorization: Basic ***" in data and b"password=***" in data, "the masked fields are not in the trace")

    # "%p": one file per process.
    done = subprocess.run([args.cli, "--trace", str(work / "per-%p.pcapng"), "--connect", links["udp"], "count",
                           "user"], capture_output=True, text=True, timeout=60)
    check(done.returncode == 0, f"%p: count failed: {done.stderr}")
    per_process = list(work.glob("per-*.pcapng"))
    check(len(per_process) == 1 and re.fullmatch(r"per-\d+\.pcapng", per_process[0].name) is not None,
          f"%p made {[p.name for p in per_process]}")

    # "-": one hex line per packet on standard error; the answer is unchanged.
    done = qeltra("--connect", links["udp"], "count", "user", env=dict(os.environ, QELTRA_TRACE="-"),
                  trace_option=False)
    lines = done.stderr.splitlines()
    check(done.returncode == 0 and done.stdout.strip().isdigit(), f"-: count failed: {done.stderr}")
    check(len(lines) >= 10 and all(re.fullmatch(r"qeltra trace udp (in|out) [0-9a-f]{16,}", l) for l in lines),
          f"-: standard error was {lines[:3]}")

    # A file that cannot be written: one line, and the call works.
    done = qeltra("--connect", links["udp"], "count", "user",
                  env=dict(os.environ, QELTRA_TRACE=str(work / "missing" / "x.pcapng")), trace_option=False)
    check(done.returncode == 0 and done.stdout.strip().isdigit(), f"unwritable: count failed: {done.stderr}")
    check(len(done.stderr.splitlines()) == 1 and "QELTRA_TRACE" in done.stderr,
          f"unwritable: standard error was {done.stderr!r}")
finally:
    sim.terminate()
    sim.wait(10)
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the trace decodes packet for packet, with no secret in it")
