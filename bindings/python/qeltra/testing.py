"""Helpers for tests that need a device: the qeltra-sim program on an ephemeral loopback port.

    with SimulatorProcess("build/bin/qeltra-sim") as simulator:
        with qeltra.connect(simulator.connection()) as device:
            ...
"""
import collections
import re
import subprocess
import threading

LISTENING = re.compile(r"qeltra-sim listening on udp 127\.0\.0\.1:(\d+)")


class SimulatorProcess:
    """qeltra-sim started with `--udp 127.0.0.1:0` and the options given; `port` is where it listens."""

    LINES_KEPT = 1000

    def __init__(self, program, *options, env=None, start_timeout=10):
        self.process = subprocess.Popen([str(program), "--udp", "127.0.0.1:0", *map(str, options)],
                                        stdout=subprocess.PIPE, text=True, env=env)
        # Every line the simulator prints is read as it comes (the newest LINES_KEPT are kept in
        # `lines`), so a talkative simulator (--verbose) never blocks on a full pipe.
        self.lines = collections.deque(maxlen=self.LINES_KEPT)
        first = threading.Event()

        def drain():
            for line in self.process.stdout:
                self.lines.append(line)
                first.set()
            first.set()

        self._reader = threading.Thread(target=drain, daemon=True)
        self._reader.start()
        first.wait(start_timeout)
        match = LISTENING.match(self.lines[0]) if self.lines else None
        if not match:
            self.stop()
            raise RuntimeError(f"qeltra-sim did not report its port: {list(self.lines)!r}")
        self.port = int(match.group(1))

    def connection(self, passwd="0", timeout=2000):
        return f"protocol=UDP,ipaddress=127.0.0.1,port={self.port},timeout={timeout},passwd={passwd}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self._reader.join(10)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

