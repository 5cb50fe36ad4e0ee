"""The qeltra program as a user runs it: the demo, --help everywhere, the image and Base64
commands, errors with their words and exit status, the password kept out of every output, and the
device commands against the simulator program."""
import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "bindings", "python"))
from qeltra.testing import SimulatorProcess  # noqa: E402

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
                 "GetRTLog"):
        assert step in out, step
    bmp = (tmp_path / "qeltra-demo.bmp").read_bytes()
    assert bmp[:2] == b"BM" and len(bmp) == 1078 + 64 * 32
    assert qeltra("demo", "--out", str(tmp_path / "other.bmp"), "--users", "3", cwd=tmp_path).returncode == 0
    assert (tmp_path / "other.bmp").exists()


@pytest.mark.parametrize("subcommand", SUBCOMMANDS)
def test_help_on_every_subcommand(subcommand):
    done = qeltra(subcommand, "--help")
    assert done.returncode == 0 and b"Usage:" in done.stdout


def test_usage_errors_exit_nonzero():
    assert qeltra().returncode != 0
    assert qeltra("query").returncode != 0                # TABLE missing
    assert qeltra("base64", "sideways").returncode != 0
    assert qeltra("query", "user", "--json", "--csv", connect="protocol=UDP").returncode != 0
    done = qeltra("count", "user")                        # no connection string anywhere
    assert done.returncode == 2 and b"QELTRA_CONNECT" in done.stderr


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
    assert wrong_case.returncode == 1 and b'protocol "udp" is not one of' in wrong_case.stderr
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


@pytest.fixture(params=["UDP", "HTTP"])
def device(request):
    """The connection string of a device over UDP, and of the same over HTTP."""
    if request.param == "UDP":
        with SimulatorProcess(SIM) as simulator:
            yield simulator.connection(passwd="0")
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
    refused = qeltra("query", "user&Table=holiday", connect=device)
    assert refused.returncode == 1 and b"-901" in refused.stderr and b"refused before sending" in refused.stderr
    unknown = qeltra("count", "no_such_table", connect=device)
    assert unknown.returncode == 1 and b"failed with result -" in unknown.stderr
