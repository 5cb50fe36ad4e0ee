"""The packet layer from the qeltra tool (events, send, upload, download, read) over UDP, a serial
line and a dial-up modem, and the words and exit status of each reason an HTTP Connect fails."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "bindings", "python"))
from qeltra.testing import SimulatorProcess, WebDevice  # noqa: E402

QELTRA = os.environ.get("QELTRA_CLI", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra"))
SIM = os.environ.get("QELTRA_SIM", os.path.join(SOURCE_ROOT, "build", "bin", "qeltra-sim"))


def qeltra(*args, connect, env=None):
    environment = {k: v for k, v in os.environ.items() if k not in ("QELTRA_CONNECT", "CURL_CA_BUNDLE", "SSL_CERT_FILE")}
    environment.update(env or {})
    return subprocess.run([QELTRA, "--connect", connect, *args], capture_output=True, env=environment, timeout=60)


@pytest.fixture(params=["udp", "serial"])
def link(request):
    with SimulatorProcess(SIM, "--event-every", "50", *(["--serial"] if request.param == "serial" else [])) as sim:
        yield sim.connection() if request.param == "udp" else sim.serial_connection()


def test_events_as_lines_and_as_json(link):
    done = qeltra("events", "--count", "3", connect=link)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert len(lines) == 3 and all(line.startswith("event ") for line in lines), lines
    done = qeltra("--json", "events", "--count", "2", connect=link)
    assert done.returncode == 0, done.stderr
    events = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert len(events) == 2 and all(bytes.fromhex(e["data"]).startswith(b"event ") for e in events), events
    done = qeltra("events", "--seconds", "0.3", connect=link)
    assert done.returncode == 0 and done.stdout.count(b"\n") >= 1, done


def test_send_upload_download_and_read(link, tmp_path):
    done = qeltra("--json", "send", "201", "over the line", connect=link)  # the simulator's echo
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert answer["reply"] == 2000 and bytes.fromhex(answer["data"]) == b"over the line"
    block = tmp_path / "users.txt"
    block.write_bytes(b"pin=1\tname=Ada\r\npin=2\tname=Bo\r\n")
    done = qeltra("upload", "110", str(block), "Action=Append&Table=user", connect=link)
    assert done.returncode == 0 and b"reply 2000, result 2" in done.stdout, done
    for command in ("read", "download"):
        done = qeltra(command, "240", "Action=Query&Table=user&Fields=name", connect=link)
        assert done.returncode == 0, done.stderr
        assert done.stdout == b"Result=2\r\nname=Ada\r\nname=Bo\r\n", (command, done.stdout)
    done = qeltra("send", "240", "--hex", "zz", connect=link)
    assert done.returncode == 2 and b"hex" in done.stderr
    # The connection string from a file, and a refusal as one JSON object, as for the other commands.
    saved = tmp_path / "device.conn"
    saved.write_text(link)
    done = qeltra("--json", "send", "201", "from a file", connect="@" + str(saved))
    assert done.returncode == 0 and bytes.fromhex(json.loads(done.stdout)["data"]) == b"from a file", done
    done = qeltra("--json", "send", "201", connect="protocol=HTTP,ipaddress=127.0.0.1,port=1")
    assert done.returncode == 2 and json.loads(done.stdout)["status"] == 2, done


def test_dial_up_from_the_connection_string_and_the_option():
    with SimulatorProcess(SIM, "--serial", "--modem", "--refuse", "5550000") as sim:
        serial = sim.serial_connection()
        done = qeltra("count", "user", connect=serial + ",dial=5551234")
        assert done.returncode == 0 and done.stdout == b"0\n", done
        done = qeltra("send", "201", "modem", "--dial", "5551234", connect=serial)
        assert done.returncode == 0 and b"6d6f64656d" in done.stdout, done
        done = qeltra("count", "user", connect=serial + ",dial=5550000")
        assert done.returncode == 1 and b"modem did not connect" in done.stderr, done
        done = qeltra("count", "user", connect=serial + ",dial=555;ATZ")
        assert done.returncode == 2 and b"dial string" in done.stderr, done
    done = qeltra("count", "user", connect="protocol=UDP,ipaddress=127.0.0.1,dial=5551234")
    assert done.returncode == 2 and b"needs protocol=RS232 or RS485" in done.stderr


@pytest.fixture
def silent_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held, stop = [], threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    thread.join(5)
    for connection in held:
        connection.close()
    listener.close()


def certificate(tmp_path):
    if shutil.which("openssl") is None:
        pytest.fail("openssl is needed to make the test certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def test_each_http_failure_has_its_words_and_status(silent_server, tmp_path):
    cert, key = certificate(tmp_path)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    free_port = closed.getsockname()[1]
    closed.close()
    with SimulatorProcess(SIM, "--http", "127.0.0.1:0", "--https", "127.0.0.1:0", "--cert", cert, "--key", key) as sim:
        cases = [
            (f"protocol=HTTP,ipaddress=127.0.0.1,port={free_port},name=a,passwd=b", {}, 1, b"nothing listening"),
            (f"protocol=HTTP,ipaddress=127.0.0.1,port={silent_server},timeout=300,name=a,passwd=b", {}, 1,
             b"no answer within 300 ms"),
            (sim.web_connection("HTTPS"), {}, 1, b"certificate not trusted: set CURL_CA_BUNDLE or SSL_CERT_FILE"),
            (sim.web_connection("HTTP", passwd="wrong"), {}, 3, b"name or password refused (HTTP 401)"),
            (sim.web_connection("HTTPS"), {"CURL_CA_BUNDLE": str(cert)}, 0, b""),
        ]
        for connection, env, status, words in cases:
            done = qeltra("count", "user", connect=connection, env=env)
            assert done.returncode == status and words in done.stderr, (connection, done)
            assert b"wrong" not in done.stderr


@pytest.fixture
def answering_device():
    """An HTTP device whose answers the test sets: a valid clock, and `answers[action]` for the rest."""
    with WebDevice() as device:
        yield device.connection(), device.answers


def test_device_numbers_are_told_from_library_codes(answering_device):
    connection, answers = answering_device
    answers.update(Query=b"Result=-2\r\n", GetRTLog=b"Result=-100\r\n", Count=b"Result=-901\r\n")
    done = qeltra("query", "user", connect=connection)
    assert done.returncode == 4 and b"the device answered Result=-2" in done.stderr, done
    done = qeltra("rtlog", connect=connection)  # no buffer grown for the device's -100
    assert done.returncode == 4 and b"the device answered Result=-100" in done.stderr, done
    done = qeltra("count", "user", connect=connection)
    assert b"device or library code -901" in done.stderr, done
