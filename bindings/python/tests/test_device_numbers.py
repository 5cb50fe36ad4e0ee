"""A device's own negative numbers are told from the library's codes where the answer is at hand."""
import http.server
import threading

import pytest

import qeltra


@pytest.fixture
def answering_device():
    answers = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            action = self.path.rsplit("/", 1)[-1]
            body = b"Result=1\r\nSystem.GetTime=2026-12-22 10:11:12\r\n" if action == "InfoQuery" else answers[action]
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"protocol=HTTP,ipaddress=127.0.0.1,port={server.server_address[1]},name=a,passwd=b", answers
    server.shutdown()
    thread.join(5)
    server.server_close()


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
