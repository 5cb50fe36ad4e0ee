"""The binding's packet-layer Session over UDP, a serial line and a dial-up modem: commands, uploads,
downloads, buffered reads and events, from the same connection strings as qeltra.connect."""
import pytest

import qeltra


@pytest.fixture(params=["UDP", "RS232", "dial"])
def link(request, start_simulator):
    if request.param == "UDP":
        return start_simulator("--event-every", "50").connection()
    if request.param == "RS232":
        return start_simulator("--serial", "--event-every", "50").serial_connection()
    return start_simulator("--serial", "--modem", "--event-every", "50").serial_connection() + ",dial=5551234"


def test_upload_buffered_read_download_and_events(link):
    with qeltra.Session(link) as session:
        assert session.command(201, b"over the link") == b"over the link"
        assert session.upload(110, b"pin=1\tname=Ada\r\npin=2\tname=Bo\r\n", "Action=Append&Table=user") == 2
        query = "Action=Query&Table=user&Fields=name"
        assert session.read_buffered(240, query) == b"Result=2\r\nname=Ada\r\nname=Bo\r\n"
        assert session.download(240, query) == b"Result=2\r\nname=Ada\r\nname=Bo\r\n"
        events = list(session.events(count=2, timeout=10))
        assert len(events) == 2 and all(data.startswith(b"event ") for _, data in events), events
        assert session.send_data(b"a block of its own") >= 0


def test_failed_command_word_raises_and_a_closed_session_refuses(start_simulator):
    simulator = start_simulator()
    session = qeltra.Session(simulator.connection())
    with pytest.raises(qeltra.QeltraError) as failure:
        session.command(4321, b"x")  # a command the simulator does not know
    assert failure.value.function == "QELTRA_SENDCMD" and failure.value.code not in (qeltra.REPLY_OK, 2002, 2004)
    with pytest.raises(qeltra.QeltraError) as failure:
        session.upload(4321, b"block")  # a command the simulator does not know
    assert failure.value.function == "QELTRA_SENDCMDDATA" and failure.value.code != qeltra.REPLY_OK
    session.close()
    with pytest.raises(qeltra.QeltraError):
        session.command(201, b"closed")


def test_session_open_failures_say_why(start_simulator):
    simulator = start_simulator("--serial", "--modem", "--refuse", "5550000")
    with pytest.raises(qeltra.QeltraError, match="modem did not connect") as failure:
        qeltra.Session(simulator.serial_connection() + ",dial=5550000")
    assert failure.value.code == -100
    with pytest.raises(qeltra.QeltraError) as failure:
        qeltra.Session(simulator.serial_connection() + ",dial=555;ATZ")
    assert failure.value.code == -9
    with pytest.raises(ValueError, match="needs protocol=RS232 or RS485"):
        qeltra.Session("protocol=UDP,ipaddress=127.0.0.1,dial=5551234")
    with pytest.raises(ValueError, match="packet link"):
        qeltra.Session("protocol=HTTP,ipaddress=127.0.0.1,name=a,passwd=b")
