"""Helpers for tests that need a device: the qeltra-sim program on an ephemeral loopback port, and
a device's web side whose answers the test writes.

    with SimulatorProcess("build/bin/qeltra-sim") as simulator:
        with qeltra.connect(simulator.connection()) as device:
            ...
"""
import collections
import http.server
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



class WebDevice:
    """A device's web side on an ephemeral loopback port whose answers the test writes: the body of
    the answer to a POST of /data/ACTION is `answer(ACTION)` when that gives bytes, else
    `answers[ACTION]`; the clock query (InfoQuery) that Connect makes is answered with a valid clock
    unless `answer` says otherwise. `answer` runs on the server's thread and may block."""

    CLOCK = b"Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n"

    def __init__(self, answer=None):
        self.answers = {}
        device = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                action = self.path.rsplit("/", 1)[-1]
                body = answer(action) if answer is not None else None
                if body is None:
                    body = device.CLOCK if action == "InfoQuery" else device.answers[action]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def connection(self, **keys):
        """The connection string, with `keys` (timeout=15000, ...) added."""
        extra = "".join(f",{key}={value}" for key, value in keys.items())
        return f"protocol=HTTP,ipaddress=127.0.0.1,port={self._server.server_address[1]},name=a,passwd=b{extra}"

    def stop(self):
        self._server.shutdown()
        self._thread.join(5)
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
