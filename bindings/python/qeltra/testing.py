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
WEB_LISTENING = re.compile(r"qeltra-sim listening on (https?) 127\.0\.0\.1:(\d+)")
SERIAL_LISTENING = re.compile(r"qeltra-sim listening on serial (\S+)")


class SimulatorProcess:
    """qeltra-sim started with `--udp 127.0.0.1:0` and the options given; `port` is where it listens.
    With "--http 127.0.0.1:0" (or "--https ...") among the options, `web_ports["http"]` (or
    "https") is where that side listens; with "--serial", `serial_port` is the path of the
    pseudo-terminal that stands in for the device's serial port."""

    LINES_KEPT = 1000

    def __init__(self, program, *options, env=None, start_timeout=10):
        self.process = subprocess.Popen([str(program), "--udp", "127.0.0.1:0", *map(str, options)],
                                        stdout=subprocess.PIPE, text=True, env=env)
        # Every line the simulator prints is read as it comes (the newest LINES_KEPT are kept in
        # `lines`), so a talkative simulator (--verbose) never blocks on a full pipe.
        self.lines = collections.deque(maxlen=self.LINES_KEPT)
        reported = threading.Event()
        wanted = 1 + sum(1 for option in options if str(option) in ("--http", "--https", "--serial"))

        def drain():
            for line in self.process.stdout:
                self.lines.append(line)
                if len(self.lines) >= wanted:
                    reported.set()
            reported.set()

        self._reader = threading.Thread(target=drain, daemon=True)
        self._reader.start()
        reported.wait(start_timeout)
        match = LISTENING.match(self.lines[0]) if self.lines else None
        self.web_ports = {m.group(1): int(m.group(2)) for m in map(WEB_LISTENING.match, list(self.lines)[1:wanted]) if m}
        serial = [m.group(1) for m in map(SERIAL_LISTENING.match, list(self.lines)[1:wanted]) if m]
        self.serial_port = serial[0] if serial else None
        if not match or len(self.web_ports) + len(serial) != wanted - 1:
            self.stop()
            raise RuntimeError(f"qeltra-sim did not report its port: {list(self.lines)!r}")
        self.port = int(match.group(1))

    def connection(self, passwd="0", timeout=2000):
        return f"protocol=UDP,ipaddress=127.0.0.1,port={self.port},timeout={timeout},passwd={passwd}"

    def web_connection(self, protocol="HTTP", name="admin", passwd="admin"):
        port = self.web_ports[protocol.lower()]
        return f"protocol={protocol},ipaddress=127.0.0.1,port={port},name={name},passwd={passwd}"

    def serial_connection(self, protocol="RS232", deviceid=1, baudrate=115200, timeout=2000):
        return f"protocol={protocol},port={self.serial_port},baudrate={baudrate},deviceid={deviceid},timeout={timeout}"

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

