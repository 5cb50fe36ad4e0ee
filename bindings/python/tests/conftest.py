"""Fixtures: the qeltra-sim program on an ephemeral loopback port, and the binding on sys.path.

CTest sets QELTRA_LIBRARY (libqeltra) and QELTRA_SIM (the qeltra-sim program); run by hand, the
build tree's build/lib and build/bin are used."""
import os
import re
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SIM = os.environ.get("QELTRA_SIM", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra-sim"))
LISTENING = re.compile(r"qeltra-sim listening on udp 127\.0\.0\.1:(\d+)")


class Simulator:
    def __init__(self, *options):
        self.process = subprocess.Popen([SIM, "--udp", "127.0.0.1:0", *options], stdout=subprocess.PIPE, text=True)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(10)
        match = LISTENING.match(line[0]) if line else None
        if not match:
            self.stop()
            raise RuntimeError(f"qeltra-sim did not report its port: {line!r}")
        self.port = int(match.group(1))

    def connection(self, passwd="0"):
        return f"protocol=UDP,ipaddress=127.0.0.1,port={self.port},timeout=2000,passwd={passwd}"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)


@pytest.fixture
def start_simulator():
    """start_simulator(*options) -> Simulator; every one started is stopped after the test."""
    started = []

    def start(*options):
        started.append(Simulator(*options))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def simulator(start_simulator):
    return start_simulator()
