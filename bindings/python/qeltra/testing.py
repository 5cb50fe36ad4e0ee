"""Helpers for tests that need a device: the qeltra-sim program on an ephemeral loopback port.

    with SimulatorProcess("build/bin/qeltra-sim") as simulator:
        with qeltra.connect(simulator.connection()) as device:
            ...
"""
import re
import subprocess
import threading

LISTENING = re.compile(r"qeltra-sim listening on udp 127\.0\.0\.1:(\d+)")


class SimulatorProcess:
    """qeltra-sim started with `--udp 127.0.0.1:0` and the options given; `port` is where it listens."""

    def __init__(self, program, *options, env=None, start_timeout=10):
        self.process = subprocess.Popen([str(program), "--udp", "127.0.0.1:0", *map(str, options)],
                                        stdout=subprocess.PIPE, text=True, env=env)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(start_timeout)
        match = LISTENING.match(line[0]) if line else None
        if not match:
            self.stop()
            raise RuntimeError(f"qeltra-sim did not report its port: {line!r}")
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
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

