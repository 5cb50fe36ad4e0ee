"""The binding against the simulator program: packet sessions with events, the device data
interface through Connect, replies as dicts, errors as QeltraError, and the image utilities."""
import os
import struct
import threading

import pytest

import qeltra


@pytest.fixture
def device(simulator):
    with qeltra.connect(simulator.connection()) as device:
        yield device


def test_library_is_found_and_a_wrong_path_is_reported(monkeypatch):
    assert qeltra.load_library() is not None
    monkeypatch.setattr(qeltra, "_library", None)
    monkeypatch.setenv("QELTRA_LIBRARY", "/nonexistent/libqeltra.so")
    with pytest.raises(OSError, match="QELTRA_LIBRARY"):
        qeltra.load_library()


def test_session_echo_and_events_reach_the_python_callback(start_simulator):
    simulator = start_simulator("--event-every", "50")
    events, arrived = [], threading.Event()

    def on_event(value, data):
        events.append((value, data))
        arrived.set()

    with qeltra.Session("127.0.0.1", simulator.port, on_event=on_event) as session:
        assert session.command(201, b"ping from python") == (qeltra.REPLY_OK, b"ping from python")
        assert arrived.wait(5), "no event within 5 s"
    value, data = events[0]
    assert data.startswith(b"event "), data
    with pytest.raises(qeltra.QeltraError):
        session.command(201, b"closed")


def test_session_to_a_port_without_device_raises_with_the_stage(simulator):
    port = simulator.port
    simulator.stop()
    with pytest.raises(qeltra.QeltraError) as failure:
        qeltra.Session("127.0.0.1", port)
    assert failure.value.function == "QELTRA_INIT" and failure.value.code < 0


def test_connect_failure_names_the_code_but_never_the_password(simulator):
    port = simulator.port
    simulator.stop()
    connection = f"protocol=UDP,ipaddress=127.0.0.1,port={port},timeout=300,passwd=98765"
    with pytest.raises(qeltra.QeltraError) as failure:
        qeltra.connect(connection)
    assert failure.value.function == "Connect"
    assert "98765" not in str(failure.value) and "passwd=***" in str(failure.value)
    with pytest.raises(qeltra.QeltraError):
        qeltra.connect("protocol=TCP,ipaddress=127.0.0.1")


@pytest.mark.parametrize("text, expected", [
    ("Result=2\r\npin=1\tname=Ada\r\npin=2\tname=Bo\r\n", (2, [{"pin": "1", "name": "Ada"}, {"pin": "2", "name": "Bo"}])),
    ("Result=0\r\n", (0, [])),
    ("Result=-103\r\n", (-103, [])),
    ("Result=1\r\nnote=a=b\tempty=\r\n", (1, [{"note": "a=b", "empty": ""}])),
    ("short", (0, [])),
])
def test_parse_reply(text, expected):
    assert qeltra.parse_reply(text) == expected


def test_device_data_round_trip(device):
    users = [{"pin": str(n), "name": f"user {n}"} for n in range(1, 6)]
    assert device.append("user", users) == 5  # the simulator reports the records affected
    assert device.count("user") == 5
    records = device.query("user", filter="pin=3")
    assert len(records) == 1 and records[0]["name"] == "user 3"
    assert device.query("user", fields=["pin"], filter="pin=2") == [{"pin": "2"}]
    assert device.update("user", {"name": "renamed"}, filter="pin=2") == 1
    assert device.query("user", fields="name", filter="pin=2") == [{"name": "renamed"}]
    assert device.delete("user", filter="pin=5") == 1
    assert [r["pin"] for r in device.query("user")] == ["1", "2", "3", "4"]


def test_device_info_set_and_rtlog(device):
    clock = device.info("System.GetTime")["System.GetTime"]
    assert len(clock) == 19 and clock[4] == "-" and clock[13] == ":"
    device.set({"DeviceName": "from python"})
    assert device.info(["DeviceName"]) == {"DeviceName": "from python"}
    assert isinstance(device.rtlog(), list)


def test_device_errors_carry_the_result_code(device):
    with pytest.raises(qeltra.QeltraError) as failure:
        device.query("user&Table=holiday")
    assert failure.value.code == -901
    with pytest.raises(qeltra.QeltraError) as failure:
        device.count("no_such_table")
    assert failure.value.code < 0


@pytest.mark.parametrize("data", [b"", b"f", b"fo", b"foo", bytes(range(256))])
def test_base64_round_trip(data):
    assert qeltra.base64_decode(qeltra.base64_encode(data)) == data


def test_base64_decode_refuses_a_tab():
    with pytest.raises(qeltra.QeltraError):
        qeltra.base64_decode("Zm9v\tYmFy")


def test_write_bmp(tmp_path):
    path = tmp_path / "ramp.bmp"
    qeltra.write_bmp(path, 5, 2, bytes(range(16)))
    written = path.read_bytes()
    assert written[:2] == b"BM" and struct.unpack_from("<IiiHH", written, 14)[1:3] == (5, 2)
    assert len(written) == 1078 + 8 * 2 and written[1078:1094] == bytes(range(16))
    with pytest.raises(qeltra.QeltraError) as failure:
        qeltra.write_bmp(tmp_path / "bad.bmp", description="Height:2\nImage:AAAA")
    assert failure.value.code == -201 and not os.path.exists(tmp_path / "bad.bmp")
