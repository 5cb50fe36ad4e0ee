"""A device's own negative numbers are told from the library's codes where the answer is at hand."""
import pytest

import qeltra
from qeltra.testing import WebDevice


@pytest.fixture
def answering_device():
    with WebDevice() as device:
        yield device.connection(), device.answers


def test_device_numbers_and_library_codes(answering_device):
    connection, answers = answering_device
    answers.update(Query=b"Result=-2\r\n", GetRTLog=b"Result=-100\r\n", Count=b"Result=-901\r\n")
    with qeltra.connect(connection) as device:
        with pytest.raises(qeltra.QeltraError, match=r"the device answered Result=-2 \(its own number\)"):
            device.query("user")
        with pytest.raises(qeltra.QeltraError, match="the device answered Result=-100"):
            device.rtlog()
        with pytest.raises(qeltra.QeltraError, match="device or library code -901: the library's") as failure:
            device.count("user")
        assert failure.value.code == -901
