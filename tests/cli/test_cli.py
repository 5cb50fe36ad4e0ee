"""The qeltra program as a user runs it: the demo, --help everywhere, the image and Base64
commands, errors with their words and exit status, the password kept out of every output, and the
device commands against the simulator program."""
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "bindings", "python"))
from qeltra.testing import SimulatorProcess, WebDevice  # noqa: E402

QELTRA = os.environ.get("QELTRA_CLI", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra"))
SIM = os.environ.get("QELTRA_SIM", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra-sim"))
SUBCOMMANDS = ["demo", "info", "query", "count", "append", "update", "delete", "set", "rtlog", "bmp", "base64"]


def qeltra(*args, input=None, cwd=None, connect=None):
    env = {k: v for k, v in os.environ.items() if k != "QELTRA_CONNECT"}
    if connect is not None:
        env["QELTRA_CONNECT"] = connect
    return subprocess.run([QELTRA, *args], input=input, capture_output=True, cwd=cwd, env=env, timeout=60)


@pytest.fixture
def simulator():
    with SimulatorProcess(SIM) as simulator:
        yield simulator


def test_demo_runs_every_step_and_writes_the_bmp(tmp_path):
    done = qeltra("demo", cwd=tmp_path)
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    assert "FAIL" not in out and "every step worked" in out
    for step in ("QELTRA_SENDCMD", "callback got value 7", "Connect", "System.GetTime=", "5 users", "as appended",
                 "GetRTLog", "protocol=RS232"):
        assert step in out, step
    bmp = (tmp_path / "qeltra-demo.bmp").read_bytes()
    assert bmp[:2] == b"BM" and len(bmp) == 1078 + 64 * 32
    assert qeltra("demo", "--out", str(tmp_path / "other.bmp"), "--users", "3", cwd=tmp_path).returncode == 0
    assert (tmp_path / "other.bmp").exists()


@pytest.mark.parametrize("subcommand", SUBCOMMANDS)
def test_help_on_every_subcommand(subcommand):
    done = qeltra(subcommand, "--help")
    assert done.returncode == 0 and b"Usage:" in done.stdout


def test_version():
    for program in (QELTRA, SIM):
        done = subprocess.run([program, "--version"], capture_output=True, timeout=30)
        assert done.returncode == 0 and re.fullmatch(rb"qeltra(-sim)? \d+\.\d+\.\d+\n", done.stdout), done.stdout


LONG_FILTER = "pin=" + "1" * 1100
# (arguments, connection: None / "device" / "auth" (the device asks for a password) / a string,
#  exit status, words on standard error)
EXIT_CASES = [
    ((), None, 2, "subcommand is required"),
    (("frobnicate",), None, 2, ""),
    (("query",), None, 2, "TABLE is required"),
    (("base64", "sideways"), None, 2, ""),
    (("count", "user", "--no-such-option"), None, 2, ""),
    (("query", "user", "--json", "--csv"), "device", 2, "excludes"),
    (("count", "user"), None, 2, "QELTRA_CONNECT"),
    (("--json", "bmp", "a", "b"), None, 2, "--json is not available for bmp"),
    (("--csv", "base64", "encode"), None, 2, "--csv is not available for base64"),
    (("--json", "demo"), None, 2, "--json is not available for demo"),
    (("count", "user"), "protocol=UDP,ipaddress=127.0.0.1,port=abc", 2, 'port="abc" is not a number'),
    (("count", "user"), "protocol=UDP,ipaddress=127.0.0.1,port=99999", 2, 'port="99999" is not a number'),
    (("count", "user"), "protocol=UDP, ipaddress=127.0.0.1", 2, 'unknown key " ipaddress"'),
    (("count", "user"), "protocol=UDP,ipaddress=127.0.0.1,timeout=soon", 2, 'timeout="soon"'),
    (("count", "user"), "protocol=udp,ipaddress=127.0.0.1", 2, 'protocol "udp" is not one of'),
    (("count", "user"), "ipaddress=127.0.0.1", 2, "no protocol key"),
    (("query", "user", "--filter", LONG_FILTER), "device", 2, "request too long"),
    (("update", "user", "name=" + "x" * 1000, "--filter", "pin=1"), "device", 2, "request too long"),
    (("query", "user&Table=holiday"), "device", 2, "refused before sending"),
    (("count", "user"), "device", 0, ""),
    (("count", "user"), "protocol=UDP,ipaddress=127.0.0.1,port=1,timeout=200", 1, "open stage -7"),
    (("count", "user"), "auth", 3, "open stage -6: authentication failed"),
    (("qurey", "user"), None, 2, "unknown command 'qurey'; did you mean 'query'?"),
    (("count", "user"), "protocol=UDP,ipaddress=127.0.0.1:24370", 2, "give the address alone and the port as port="),
    (("count", "user"), "protocol=UDP,ipaddress=[::1]:24370", 2, "the port as port="),
    (("count", "user"), "protocol=RS232,port=/nonexistent/ttyS9,baudrate=115200", 1, "/nonexistent/ttyS9 does not exist"),
    (("count", "user"), "protocol=RS232,port=/dev/null,baudrate=115200", 1, "/dev/null is not a terminal"),
    (("count", "user"), "protocol=RS232,port=/dev/null,baudrate=12345", 2, "baudrate=12345 is not a rate"),
    (("append", "user", "pin=9 name=x"), "device", 2, "fields separated by blanks"),
    (("append", "user", "pin=9", "name"), "device", 2, '"name" is not one'),
    (("count", "no_such_table"), "device", 4, "unknown table"),
    (("query", "user", "--fields", "no_such_field"), "device", 4, "unknown field"),
    (("append", "no_such_table", "pin=1"), "device", 4, "unknown table"),
    (("info", "No.Such.Item"), "device", 4, "unknown item"),
]


@pytest.mark.parametrize("args, connection, status, words", EXIT_CASES)
def test_exit_status(simulator, args, connection, status, words):
    if connection == "device":
        connection = simulator.connection()
    elif connection == "auth":
        with SimulatorProcess(SIM, "--password", "1234") as guarded:
            done = qeltra(*args, connect=guarded.connection(passwd="1"))
    if connection != "auth":
        done = qeltra(*args, connect=connection)
    assert done.returncode == status, done.stderr
    assert words.encode() in done.stderr
    assert b"no answer from the device" not in done.stderr or status != 3  # one account of a refused password


def test_errors_under_json_are_one_object_on_standard_output(simulator):
    cases = [(("--json", "count", "no_such_table"), simulator.connection(), 4, -103),
             (("--json", "qurey"), None, 2, None),
             (("--json", "count", "user", "--frob"), None, 2, None),
             (("--json", "delete", "user"), simulator.connection(), 2, None)]
    for args, connection, status, result in cases:
        done = qeltra(*args, connect=connection)
        assert done.returncode == status, (args, done.stderr)
        shown = json.loads(done.stdout)  # exactly one object
        assert shown["status"] == status and shown.get("result") == result, shown
        assert shown["error"].encode() in done.stderr, (shown, done.stderr)


def test_the_connection_string_from_a_file_keeps_the_password_off_the_command_line(tmp_path):
    with SimulatorProcess(SIM, "--password", "73519") as guarded:
        secret = tmp_path / "device.conn"
        secret.write_text(guarded.connection(passwd="73519") + "\n")
        assert qeltra("--connect", "@" + str(secret), "count", "user").stdout == b"0\n"
        missing = qeltra("--connect", "@" + str(tmp_path / "none"), "count", "user")
        assert missing.returncode == 2 and b"cannot read" in missing.stderr


def test_failed_connect_is_explained_without_the_password(simulator):
    port = simulator.port
    simulator.stop()
    secret = "73519"
    connection = f"protocol=UDP,ipaddress=127.0.0.1,port={port},timeout=200,passwd={secret}"
    for done in (qeltra("count", "user", connect=connection), qeltra("--connect", connection, "info", "DeviceName")):
        assert done.returncode == 1
        assert b"cannot connect" in done.stderr and b"passwd=***" in done.stderr
        assert secret.encode() not in done.stdout + done.stderr
    wrong_case = qeltra("count", "user", connect=f"protocol=udp,passwd={secret}")
    assert wrong_case.returncode == 2 and b'protocol "udp" is not one of' in wrong_case.stderr
    assert secret.encode() not in wrong_case.stderr


def test_base64_round_trip_and_invalid_input():
    data = bytes(range(256)) * 3
    encoded = qeltra("base64", "encode", input=data)
    assert encoded.returncode == 0 and encoded.stdout.endswith(b"\n")
    decoded = qeltra("base64", "decode", input=encoded.stdout)
    assert decoded.returncode == 0 and decoded.stdout == data
    assert qeltra("base64", "encode", input=b"foob").stdout == b"Zm9vYg==\n"
    bad = qeltra("base64", "decode", input=b"Zm9v\tYmFy")
    assert bad.returncode == 1 and b"invalid character" in bad.stderr
    # A tail shorter than a group of four is not decoded: said, not dropped silently.
    short = qeltra("base64", "decode", input=b"Zm9vYg")
    assert short.returncode == 0 and short.stdout == b"foo" and b"the last 2 Base64 character(s)" in short.stderr
    assert b"warning" not in qeltra("base64", "decode", input=b"Zm9vYg==").stderr


def test_bmp_writes_the_file_or_explains_why_not(tmp_path):
    description = tmp_path / "card.txt"
    description.write_text("Width:3\nHeight:2\nImage:AAECAwQFBgcI")
    out = tmp_path / "card.bmp"
    assert qeltra("bmp", str(description), str(out)).returncode == 0
    written = out.read_bytes()
    assert len(written) == 1078 + 4 * 2 and written[1078:1081] == bytes([0, 1, 2])
    description.write_text("Width:3\nImage:AAAA")
    bad = qeltra("bmp", str(description), str(tmp_path / "bad.bmp"))
    assert bad.returncode == 1 and b"-201" in bad.stderr and not (tmp_path / "bad.bmp").exists()
    missing = qeltra("bmp", str(tmp_path / "none.txt"), str(out))
    assert missing.returncode == 1 and b"cannot read" in missing.stderr


@pytest.fixture(params=["UDP", "HTTP", "RS232"])
def device(request):
    """The connection string of a device over UDP, of the same over HTTP, and over a serial line."""
    if request.param == "UDP":
        with SimulatorProcess(SIM) as simulator:
            yield simulator.connection(passwd="0")
    elif request.param == "RS232":
        with SimulatorProcess(SIM, "--serial") as simulator:
            yield simulator.serial_connection()
    else:
        with SimulatorProcess(SIM, "--http", "127.0.0.1:0") as simulator:
            yield simulator.web_connection()


def test_device_commands_change_what_later_queries_see(device):
    assert qeltra("append", "user", "pin=1\tname=Ada\r\npin=2\tname=Bo, Jr", connect=device).stdout == b"2\n"
    assert qeltra("count", "user", connect=device).stdout == b"2\n"
    assert qeltra("--json", "count", "user", "--filter", "pin=2", connect=device).stdout == b'{"result": 1}\n'
    table = qeltra("query", "user", "--fields", "pin,name", connect=device).stdout.decode()
    assert table.splitlines() == ["pin  name", "1    Ada", "2    Bo, Jr"]
    assert qeltra("query", "user", "--fields", "pin,name", "--csv", connect=device).stdout == \
        b'pin,name\r\n1,Ada\r\n2,"Bo, Jr"\r\n'
    assert qeltra("update", "user", "name=Cy", "--filter", "pin=1", connect=device).stdout == b"1\n"
    assert qeltra("delete", "user", "--filter", "pin=2", connect=device).stdout == b"1\n"
    assert qeltra("query", "user", "--fields", "name", "--json", connect=device).stdout == \
        b'{"result": 1, "records": [{"name": "Cy"}]}\n'
    # A change of every record is explicit: without --filter, update and delete send nothing.
    for args in (("delete", "user"), ("update", "user", "name=Dee")):
        refused = qeltra(*args, connect=device)
        assert refused.returncode == 2 and b"--all" in refused.stderr, refused.stderr
    assert qeltra("query", "user", "--fields", "name", connect=device).stdout == b"name\nCy\n"
    assert qeltra("delete", "user", "--all", "--filter", "pin=1", connect=device).returncode == 2
    assert qeltra("update", "user", "name=Dee", "--all", connect=device).stdout == b"1\n"
    assert qeltra("delete", "user", "--all", connect=device).stdout == b"1\n"
    assert qeltra("count", "user", connect=device).stdout == b"0\n"


@pytest.mark.parametrize("protocol", ["UDP", "HTTP"])
def test_text_that_is_not_utf8_round_trips_through_the_json_output(protocol):
    with SimulatorProcess(SIM, "--http", "127.0.0.1:0") as simulator:
        device = simulator.connection() if protocol == "UDP" else simulator.web_connection()
        assert qeltra("append", "user", b"pin=1\tname=Jos\xe9\r\npin=2\tname=\xff\"", connect=device).returncode == 0
        shown = qeltra("--json", "query", "user", "--fields", "pin,name", connect=device)
        records = json.loads(shown.stdout.decode("utf-8"))["records"]  # valid UTF-8 and valid JSON
        assert records == [{"pin": "1", "name": "Jos\udce9"}, {"pin": "2", "name": "\udcff\""}]
        for record in records:  # written back as read: the escaped byte is that byte again
            name = record["name"].encode("utf-8", "surrogateescape")
            assert qeltra("update", "user", b"name=" + name, "--filter", "pin=" + record["pin"],
                          connect=device).stdout == b"1\n"
        assert qeltra("count", "user", "--filter", b"name=Jos\xe9", connect=device).stdout == b"1\n"
        assert qeltra("count", "user", "--filter", b"name=\xff\"", connect=device).stdout == b"1\n"
        # In the device's own encoding, the tool prints and takes UTF-8.
        latin = qeltra("--encoding", "latin-1", "query", "user", "--fields", "name", "--filter", "pin=1",
                       connect=device)
        assert latin.stdout.decode("utf-8").splitlines() == ["name", "José"]
        assert qeltra("--encoding", "cp1252", "update", "user", "name=5 €", "--filter", "pin=2",
                      connect=device).returncode == 0
        assert qeltra("count", "user", "--filter", b"name=5 \x80", connect=device).stdout == b"1\n"
        unknown = qeltra("--encoding", "latin-1", "append", "user", "pin=3\tname=5 €", connect=device)
        assert unknown.returncode == 2 and b"U+20AC" in unknown.stderr
        assert qeltra("--encoding", "ebcdic", "count", "user", connect=device).returncode == 2


def test_a_query_larger_than_the_first_buffer_is_printed_whole(tmp_path):
    data = tmp_path / "tables.txt"
    data.write_text("[user]\n" + "".join(f"pin={n}\tname={'n' * 80}\n" for n in range(1, 15001)))
    with SimulatorProcess(SIM, "--http", "127.0.0.1:0", "--data", data) as simulator:
        for connection in (simulator.connection(passwd="0"), simulator.web_connection()):
            out = qeltra("--csv", "query", "user", "--fields", "pin", connect=connection).stdout.split()
            assert len(out) == 15001 and out[-1] == b"15000"


def test_device_parameters_log_and_errors(device):
    assert qeltra("set", "DeviceName=gate", connect=device).returncode == 0
    info = qeltra("info", "DeviceName,System.GetTime", "--json", connect=device).stdout.decode()
    assert '"DeviceName": "gate"' in info and '"System.GetTime": "' in info
    follow = qeltra("rtlog", "--follow", "--seconds", "0.5", "--interval", "100", connect=device)
    assert follow.returncode == 0
    # Unbounded, it runs until interrupted, and then ends cleanly.
    env = dict(os.environ, QELTRA_CONNECT=device)
    running = subprocess.Popen([QELTRA, "rtlog", "--follow", "--interval", "50"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            running.wait(1)
        running.send_signal(signal.SIGINT)
        assert running.wait(5) == 0
    finally:
        running.kill()
        running.communicate(timeout=10)


def test_rtlog_follow_shows_the_simulators_events_and_changes():
    with SimulatorProcess(SIM, "--event-every", "100") as simulator:
        device = simulator.connection()
        assert qeltra("append", "user", "pin=1", connect=device).stdout == b"1\n"
        follow = qeltra("--json", "rtlog", "--follow", "--count", "4", "--interval", "50", "--seconds", "20",
                        connect=device)
        assert follow.returncode == 0, follow.stderr
        records = [json.loads(line) for line in follow.stdout.splitlines()]
        assert len(records) == 4, records
        kinds = [(r["eventtype"], r["cardno"]) for r in records]
        assert ("200", "1") in kinds, kinds  # the append
        assert sum(kind == "0" for kind, _ in kinds) >= 3, kinds  # events sent while the tool's session ran
        bare = qeltra("rtlog", "--count", "3", connect=device)
        assert bare.returncode == 2 and b"--follow" in bare.stderr, bare.stderr
    with SimulatorProcess(SIM, "--event-every", "50", "--no-rtlog") as quiet:
        assert qeltra("append", "user", "pin=1", connect=quiet.connection()).returncode == 0
        shown = qeltra("rtlog", "--follow", "--seconds", "0.5", "--interval", "50", connect=quiet.connection())
        assert shown.returncode == 0 and shown.stdout == b"", shown.stdout


def test_data_from_a_file_or_standard_input(device, tmp_path):
    records = "\r\n".join(f"pin={n}\tname={'n' * 150}" for n in range(1, 1301))  # about 200 kB: too long for argv
    (tmp_path / "users.txt").write_text(records)
    assert qeltra("append", "user", "@" + str(tmp_path / "users.txt"), connect=device).stdout == b"1300\n"
    assert qeltra("append", "user", "-", input=b"pin=2000\tname=piped", connect=device).stdout == b"1\n"
    # One record as separate field=value arguments.
    assert qeltra("append", "user", "pin=2001", "name=Ann Lee", connect=device).stdout == b"1\n"
    assert qeltra("query", "user", "--fields", "name", "--filter", "pin=2001", connect=device).stdout == \
        b"name\nAnn Lee\n"
    assert qeltra("update", "user", "-", "--filter", "pin=2000", input=b"name=again", connect=device).stdout == b"1\n"
    (tmp_path / "set.txt").write_text("DeviceName=from-file")
    assert qeltra("set", "@" + str(tmp_path / "set.txt"), connect=device).returncode == 0
    assert b"from-file" in qeltra("info", "DeviceName", connect=device).stdout
    assert qeltra("count", "user", "--filter", "name=again", connect=device).stdout == b"1\n"
    missing = qeltra("append", "user", "@" + str(tmp_path / "none.txt"), connect=device)
    assert missing.returncode == 1 and b"cannot read" in missing.stderr
    out = tmp_path / "piped.bmp"
    assert qeltra("bmp", "-", str(out), input=b"Width:2 Height:1 Image:/wA=").returncode == 0
    assert out.read_bytes()[1078:1080] == b"\xff\x00"
    (tmp_path / "card.txt").write_text("Width:2 Height:1 Image:AP8=")
    assert qeltra("bmp", "@" + str(tmp_path / "card.txt"), str(out)).returncode == 0
    assert out.read_bytes()[1078:1080] == b"\x00\xff"


def slow_simulator(*options, delay_ms=300):
    """A simulator whose every answer takes `delay_ms`, printing each packet it reads."""
    return SimulatorProcess(SIM, "--delay-ms", delay_ms, "--fault-direction", "out", "--verbose", *options)


def assert_ctrl_c_ends_the_count(connection, started):
    """Runs `qeltra count user` and, once `started(process)` says the count is at the device, sends
    Ctrl-C: the tool exits 130 within a second and says that the session is closed."""
    running = subprocess.Popen([QELTRA, "count", "user"], env=dict(os.environ, QELTRA_CONNECT=connection),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert started(running), "the count never reached the device"
        signalled = time.monotonic()
        running.send_signal(signal.SIGINT)
        status = running.wait(30)
        took = time.monotonic() - signalled
    finally:
        running.kill()
        _, err = running.communicate(timeout=10)
    assert status == 130, err
    assert took < 1.0, f"exit {took:.3f} s after Ctrl-C"
    assert b"interrupted during DataCount; the session is closed" in err, err


@pytest.mark.parametrize("link", ["UDP", "RS232"])
def test_ctrl_c_ends_the_running_call_at_once_and_exits_130(link):
    # The count's buffered read waits for three answers of 800 ms each; Ctrl-C closes the session
    # under it instead of waiting for them.
    with slow_simulator(*(["--serial"] if link == "RS232" else []), delay_ms=800) as slow:
        def started(running):
            deadline = time.monotonic() + 20
            # The second buffered read (Connect's clock query is the first) is the count.
            while sum(line.startswith("in  code 1503 ") for line in slow.lines) < 2:
                if time.monotonic() > deadline or running.poll() is not None:
                    return False
                time.sleep(0.01)
            return True

        connection = slow.connection(timeout=3000) if link == "UDP" else slow.serial_connection(timeout=3000)
        assert_ctrl_c_ends_the_count(connection, started)


def test_ctrl_c_ends_a_running_http_request_at_once_and_exits_130():
    """A device whose web side answers the clock and then holds every other request for 20 s."""
    import threading

    reached, release = threading.Event(), threading.Event()

    def hold(action):
        if action == "InfoQuery":
            return None  # the valid clock
        reached.set()
        release.wait(20)
        return b"Result=0\r\n"

    with WebDevice(hold) as device:
        try:
            assert_ctrl_c_ends_the_count(device.connection(timeout=15000), lambda running: reached.wait(20))
        finally:
            release.set()


def test_progress_line_on_a_terminal():
    with slow_simulator() as slow:
        controller, terminal = pty.openpty()
        try:
            env = dict(os.environ, QELTRA_CONNECT=slow.connection(timeout=3000))
            done = subprocess.run([QELTRA, "count", "user"], env=env, stdout=subprocess.PIPE, stderr=terminal,
                                  timeout=60)
            os.close(terminal)
            terminal = None
            shown = b""
            while select.select([controller], [], [], 0.5)[0]:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if terminal is not None:
                os.close(terminal)
            os.close(controller)
        assert done.returncode == 0 and done.stdout == b"0\n"
        assert re.search(rb"qeltra: (Connect|DataCount) running for \d+ s", shown), shown
    # Not on a pipe.
    with slow_simulator() as slow:
        piped = qeltra("count", "user", connect=slow.connection(timeout=3000))
        assert piped.returncode == 0 and b"running for" not in piped.stderr
