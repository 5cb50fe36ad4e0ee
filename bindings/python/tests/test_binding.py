"""The binding against the simulator program: packet sessions with events, the device data
interface through Connect, replies as dicts, errors as QeltraError, and the image utilities."""
import os
import struct
import threading

import pytest

import qeltra


@pytest.fixture(params=["UDP", "HTTP", "RS485"])
def device(request, start_simulator):
    """A device over UDP, the same over HTTP, and over an RS485 line with device id 3."""
    if request.param == "UDP":
        connection = start_simulator().connection()
    elif request.param == "RS485":
        connection = start_simulator("--serial", "--device-id", "3").serial_connection("RS485", deviceid=3)
    else:
        connection = start_simulator("--http", "127.0.0.1:0").web_connection()
    with qeltra.connect(connection) as device:
        yield device


@pytest.fixture
def udp_device(simulator):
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
        assert session.command(201, b"ping\0from python") == b"ping\0from python", "NULs inside kept"
        assert session.command(201, b"ping\0\0", reply_size=6) == b"ping\0\0"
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
    # A failed open reports its own reason, never one an earlier open left behind: nothing listens
    # on an HTTP port that was just in use.
    with pytest.raises(qeltra.QeltraError) as failure:
        qeltra.connect(f"protocol=HTTP,ipaddress=127.0.0.1,port={port},name=a,passwd=b")
    assert failure.value.code == -930 and "nothing listening" in str(failure.value)


@pytest.mark.parametrize("connection, words", [
    ("protocol=UDP,ipaddress=127.0.0.1:4370", "the port as port="),
    (None, TypeError),
    (42, TypeError),
    ("", "is not key=value"),
    ("protocol=TCP,ipaddress=127.0.0.1", "protocol='TCP'"),
    ("protocol=udp,ipaddress=127.0.0.1", "protocol='udp'"),
    ("ipaddress=127.0.0.1", "no protocol"),
    ("protocol=UDP,ipaddress=127.0.0.1,port=abc", "port='abc'"),
    ("protocol=UDP,ipaddress=127.0.0.1,port=99999", "port='99999'"),
    ("protocol=UDP, ipaddress=127.0.0.1", "unknown key ' ipaddress'"),
    ("protocol=UDP,ipaddress=127.0.0.1,timeout=soon", "timeout='soon'"),
    ("protocol=UDP,ipaddress=127.0.0.1,passwd=secret", "passwd=***"),
    ("protocol=UDP,port=4370", "needs ipaddress"),
])
def test_bad_connection_strings_name_the_key_before_any_open(connection, words):
    if words is TypeError:
        with pytest.raises(TypeError):
            qeltra.connect(connection)
        return
    with pytest.raises(ValueError) as failure:
        qeltra.connect(connection)
    assert words in str(failure.value) and "secret" not in str(failure.value)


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


@pytest.mark.parametrize("protocol", ["UDP", "HTTP"])
def test_a_query_larger_than_the_first_buffer_is_read_whole(start_simulator, tmp_path, protocol):
    data = tmp_path / "tables.txt"
    lines = [f"pin={n}\tname={'n' * 80}{n}" for n in range(1, 15001)]  # about 1.4 MiB as an answer
    data.write_text("[user]\n" + "\n".join(lines) + "\n")
    simulator = start_simulator("--http", "127.0.0.1:0", "--data", data)
    connection = simulator.connection() if protocol == "UDP" else simulator.web_connection()
    with qeltra.connect(connection) as device:
        records = device.query("user", fields=["pin", "name"])
    assert len(records) == 15000 and records[-1] == {"pin": "15000", "name": "n" * 80 + "15000"}


@pytest.mark.parametrize("protocol", ["UDP", "HTTP"])
def test_text_that_is_not_utf8_reads_and_writes_back_byte_for_byte(start_simulator, protocol):
    simulator = start_simulator("--http", "127.0.0.1:0")
    connection = simulator.connection() if protocol == "UDP" else simulator.web_connection()
    with qeltra.connect(connection) as device:
        device.append("user", b"pin=1\tname=Jos\xe9\r\npin=2\tname=\xff\xfeZ")
        records = device.query("user", fields=["pin", "name"])
        assert records == [{"pin": "1", "name": "Jos\udce9"}, {"pin": "2", "name": "\udcff\udcfeZ"}]
        for record in records:  # each record written back as it was read
            device.update("user", record, filter={"pin": record["pin"]})
        assert device.count("user", filter=b"name=Jos\xe9") == 1
        assert device.count("user", filter={"name": b"\xff\xfeZ"}) == 1
    with qeltra.connect(connection, encoding="latin-1") as device:
        assert device.query("user", fields="name", filter="pin=1") == [{"name": "José"}]
        device.update("user", {"name": "Renée"}, filter="pin=1")
        assert device.count("user", filter=b"name=Ren\xe9e") == 1
    with qeltra.connect(connection, encoding="cp1252") as device:
        device.append("user", {"pin": 3, "name": "5 \u20ac"})
        assert device.count("user", filter=b"name=5 \x80") == 1
    with pytest.raises(LookupError):
        qeltra.connect(connection, encoding="no-such-codec")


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
    assert failure.value.code == -103 and "unknown table" in str(failure.value)


INJECTIONS = [
    ("append", {"pin": "20", "name": "x\r\npin=21\tname=injected"}),
    ("append", {"pin": "20", "name": "x\tprivilege=14"}),
    ("append", {"pin": "20", "name": "x\npin=22"}),
    ("append", {"pin\tprivilege": "14"}),
    ("append", {"pin=20\tprivilege": "14"}),
    ("append", {"pin": "20", "name=x": "y"}),
    ("update", {"name": "y\tprivilege=14"}),
    ("update", {"name": "y\r\npin=23"}),
    ("update", {"privilege=14\tname": "y"}),
    ("filter", {"pin": "20 AND privilege=0"}),
    ("filter", {"pin": "20&Table=holiday"}),
    ("filter", {"pin": "20\r\n"}),
]


@pytest.mark.parametrize("kind, fields", INJECTIONS)
def test_data_that_would_inject_fields_or_records_is_refused_and_nothing_changes(device, simulator, kind, fields):
    device.append("user", [{"pin": "20", "name": "x", "privilege": "0"}])
    before = device.query("user")
    with pytest.raises(ValueError):
        if kind == "append":
            device.append("user", [fields])
        elif kind == "update":
            device.update("user", fields, filter="pin=20")
        else:
            device.update("user", {"name": "changed"}, filter=fields)
    assert device.query("user") == before


def test_filter_as_a_dict(device):
    device.append("user", [{"pin": "1", "name": "a"}, {"pin": "2", "name": "b"}, {"pin": "3", "name": "b"}])
    assert [r["pin"] for r in device.query("user", filter={"name": "b", "pin": 3})] == ["3"]
    assert device.count("user", filter={"name": "b"}) == 2
    assert device.update("user", {"name": "c"}, filter={"pin": "1"}) == 1
    assert device.delete("user", filter={"name": "c"}) == 1


def test_a_request_longer_than_one_packet_is_refused_before_sending(udp_device):
    device = udp_device
    device.append("user", [{"pin": "1", "name": "a"}])
    fits = "pin=1" + " " * (qeltra.QUERY_REQUEST_MAX - len("Action=Query&Table=user&Filter=pin=1"))
    assert len(device.query("user", filter=fits)) == 1
    with pytest.raises(qeltra.QeltraError) as failure:
        device.query("user", filter=fits + " ")
    assert failure.value.code == -902 and "request too long" in str(failure.value)
    with pytest.raises(qeltra.QeltraError, match="request too long"):
        device.update("user", {"name": "x" * 1000}, filter="pin=1")
    assert device.query("user", fields="pin,name") == [{"pin": "1", "name": "a"}]


def test_version_is_the_project_version():
    assert qeltra.__version__.count(".") == 2 and all(p.isdigit() for p in qeltra.__version__.split("."))


def test_a_verbose_simulator_never_blocks_on_its_output(start_simulator):
    simulator = start_simulator("--verbose")
    with qeltra.Session("127.0.0.1", simulator.port) as session:
        for n in range(2000):  # two lines each: more than a pipe holds
            assert session.command(201, b"x" * 40) == b"x" * 40, n
    for _ in range(100):  # the close is the last line; bounded wait for the reader to see it
        if any(line.startswith("in  code 1001 ") for line in simulator.lines):
            break
        threading.Event().wait(0.05)
    assert any(line.startswith("in  code 1001 ") for line in simulator.lines), "the close was seen and read"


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
