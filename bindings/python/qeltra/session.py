"""The packet layer from Python: a Session over any packet link, from the same connection string as
qeltra.connect (UDP; RS232 or RS485 with baud rate and device id; a dial-up modem with dial=NUMBER).

    with qeltra.Session("protocol=RS485,port=/dev/ttyUSB0,deviceid=3,dial=5551234") as session:
        session.command(201, b"ping")                 # the reply's bytes; QeltraError when not confirmed
        session.upload(110, b"pin=1\\tname=Ada\\r\\n", "Action=Append&Table=user")
        text = session.read_buffered(240, "Action=Query&Table=user")
        for value, data in session.events(count=3, timeout=10):
            ...

A request given as str is sent encoded with its terminator (the device's text requests end with
one); bytes are sent as they are. For command 110 (a text update) a str request gets the update
marker (0x99 0x99) in front, as the device data interface sends it.
"""
import ctypes
import queue
import time

from . import (EventCallback, QeltraError, _code, _text, _Handle, check_connection, load_library, mask_secrets,
               result_text)
from . import _codes

REPLY_OK = _code("QELTRA_REPLY_OK")
_CONFIRMED = (REPLY_OK, _code("QELTRA_REPLY_OK_DATA"), _code("QELTRA_REPLY_OK_EMPTY"))
_REPLY_TOO_LARGE = _code("QELTRA_RESULT_REPLY_TOO_LARGE")
UPDATE_MARKER = bytes([0x99, 0x99])
OP_TEXT_UPDATE = next(v for v, (n, _) in _codes.COMMAND.items() if n == "QELTRA_OP_TEXT_UPDATE")
OP_TEXT_QUERY = next(v for v, (n, _) in _codes.COMMAND.items() if n == "QELTRA_OP_TEXT_QUERY")
_PACKET_DATA = 1024
_FIRST_CAPACITY = 1 << 20
_LAST_CAPACITY = 1 << 28
_BLOCK_SIZES = {"UDP": 131072, "RS232": 16384, "RS485": 8192}

# The words for why an open or a Connect failed, as the qeltra tool prints them.
_HTTP_WORDS = {
    _code("QELTRA_RESULT_HTTP_TLS"): "certificate not trusted: set CURL_CA_BUNDLE or SSL_CERT_FILE",
    _code("QELTRA_RESULT_HTTP_UNAUTHORIZED"): "name or password refused (HTTP 401)",
    _code("QELTRA_RESULT_HTTP_NETWORK"): "nothing listening (no connection to the device, or it broke off)",
}


def _entries(connection):
    values = {}
    for entry in connection.split(","):
        key, _, value = entry.partition("=")
        values.setdefault(key, value)
    return values


def connect_failure_words(connection, reason):
    """Why Connect (or a Session's open) gave nothing, from QELTRA_LASTERROR's `reason`."""
    if reason in _HTTP_WORDS:
        return _HTTP_WORDS[reason]
    if reason == _code("QELTRA_RESULT_HTTP_TIMEOUT"):
        return f"no answer within {_entries(connection).get('timeout') or '30000'} ms"
    if reason in _codes.RESULT and reason < -100:
        return _codes.RESULT[reason][1]
    return f"open stage {reason}: {result_text('Connect', reason)}"


def _bind_packet(lib):
    c_int32, c_void_p, c_char_p = ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p
    c_int16p = ctypes.POINTER(ctypes.c_int16)
    signatures = {
        "QELTRA_INITEX": (c_void_p, [c_char_p, c_char_p, c_int32, c_int32, EventCallback, ctypes.c_ssize_t, c_int32,
                                     c_char_p]),
        "QELTRA_SENDDATA": (c_int32, [c_void_p, c_void_p, c_int32, c_int32]),
        "QELTRA_SENDCMDDATA": (c_int32, [c_void_p, c_int16p, c_void_p, c_int32, c_void_p, c_int32, c_int32]),
        "QELTRA_READDATA1": (c_int32, [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32, c_int32]),
        "QELTRA_READDATA": (c_int32, [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32, c_int32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes
    return lib


def _request(code, request):
    if isinstance(request, str):
        data = request.encode() + b"\0"
        return UPDATE_MARKER + data if code == OP_TEXT_UPDATE else data
    return bytes(request or b"")


class Session(_Handle):
    """A packet-protocol session; a context manager that closes it.

    `Session(connection, on_event=None)` takes a connection string of a packet link, as
    qeltra.connect does: protocol=UDP with ipaddress, port, passwd; RS232 or RS485 with port (the
    serial port's name), baudrate, deviceid, passwd; `dial=NUMBER` on a serial link dials through a
    modem first; timeout is every call's time-out. `Session(address, port, password=0)` opens UDP.

    `on_event(value, data)` runs on the session's receive thread for every real-time event
    (exceptions it raises are printed and otherwise ignored); events() iterates over them instead."""

    def __init__(self, connection, port=None, password=0, on_event=None, transport=None):
        if port is not None:  # Session(address, port, password)
            connection = f"protocol=UDP,ipaddress={connection},port={int(port)},passwd={int(password)}"
        if isinstance(connection, bytes):
            connection = connection.decode("utf-8", "replace")
        protocol = check_connection(connection)
        if protocol not in _BLOCK_SIZES:
            raise ValueError(f"connection string: a Session needs a packet link (UDP, RS232, RS485), not {protocol}")
        values = _entries(connection)
        serial = protocol != "UDP"
        self._lib = _bind_packet(load_library())
        self._on_event = on_event
        self._events = queue.Queue()
        self.timeout = int(values.get("timeout") or 5000)
        self.block_size = _BLOCK_SIZES[protocol]

        def deliver(_context, value, length, data):
            payload = ctypes.string_at(data, length) if data and length > 0 else b""
            if self._on_event is not None:
                self._on_event(value, payload)
            else:
                self._events.put((value, payload))

        # Kept on the object for the session's life: the library calls it until QELTRA_CLOSE returns.
        self._callback = EventCallback(deliver)
        passwd = values.get("passwd") or "0"
        number = lambda key, fallback: int(values.get(key) or fallback)  # noqa: E731
        self._handle = self._lib.QELTRA_INITEX(
            _text(transport or ("serwire.dll" if serial else "netwire.dll")),
            _text(values.get("port") if serial else values.get("ipaddress")),
            number("deviceid", 1) if serial else number("port", 4370),
            number("baudrate", 115200) if serial else 0,
            self._callback, 0, ctypes.c_int32(int(passwd) & 0xFFFFFFFF).value, _text(values.get("dial")))
        if not self._handle:
            stage = self._lib.QELTRA_LASTERROR()
            raise QeltraError("QELTRA_INIT", stage, f"the session to {mask_secrets(connection)} did not open: "
                                                    f"{connect_failure_words(connection, stage)}")

    def _release(self, handle):
        self._lib.QELTRA_CLOSE(handle)

    def _open(self, function):
        if not self._handle:
            raise QeltraError(function, _code("QELTRA_RESULT_NULL_HANDLE"), "the session is closed")
        return self._handle

    @staticmethod
    def _confirmed(function, code, word, confirmed=_CONFIRMED):
        if word not in confirmed:
            words = _codes.STATUS.get(word, (None, "a reply code the library does not name"))[1]
            raise QeltraError(function, word, f"command {code}: command word {word}: {words}")

    def command(self, code, data=b"", reply_size=None, timeout=None):
        """Sends one command (QELTRA_SENDCMD) and returns the reply's data as bytes; raises
        QeltraError (its `code` the command word) unless the device confirmed it.

        The packet layer does not report the reply's length: with `reply_size` the first that many
        bytes are returned; without it, the reply area up to its last byte that is not zero (the
        area holds the request first, so a reply shorter than its request keeps the request's tail)."""
        handle = self._open("QELTRA_SENDCMD")
        data = _request(code, data)
        if len(data) > _PACKET_DATA:
            raise ValueError(f"the request has {len(data)} bytes; one packet carries at most {_PACKET_DATA}")
        buffer = ctypes.create_string_buffer(data, _PACKET_DATA)
        word = ctypes.c_int16(code)
        self._lib.QELTRA_SENDCMD(handle, ctypes.byref(word), buffer, _PACKET_DATA, len(data),
                                 self.timeout if timeout is None else timeout)
        self._confirmed("QELTRA_SENDCMD", code, word.value)
        raw = buffer.raw
        return raw[:reply_size] if reply_size is not None else raw.rstrip(b"\0")

    def send_data(self, block, timeout=None):
        """Uploads a data block and has the device check it (QELTRA_SENDDATA); returns the result."""
        block = bytes(block)
        result = self._lib.QELTRA_SENDDATA(self._open("QELTRA_SENDDATA"), block, len(block),
                                           self.timeout if timeout is None else timeout)
        if result < 0:
            raise QeltraError("QELTRA_SENDDATA", result, f"the upload failed: {result_text('QELTRA_SENDDATA', result)}")
        return result

    def upload(self, code, block, request=b"", timeout=None):
        """Uploads `block`, then sends the command with `request` (QELTRA_SENDCMDDATA); returns the
        result; raises unless the device confirmed the command."""
        block, data = bytes(block), _request(code, request)
        word = ctypes.c_int16(code)
        result = self._lib.QELTRA_SENDCMDDATA(self._open("QELTRA_SENDCMDDATA"), ctypes.byref(word), block, len(block),
                                              data, len(data), self.timeout if timeout is None else timeout)
        self._confirmed("QELTRA_SENDCMDDATA", code, word.value, (REPLY_OK,))
        return result

    def _read(self, function, code, request, call):
        data = _request(code, request)
        capacity = _FIRST_CAPACITY
        while True:
            buffer = ctypes.create_string_buffer(data, max(capacity, len(data)))
            word = ctypes.c_int16(code)
            result = call(ctypes.byref(word), buffer, capacity, len(data))
            if result == _REPLY_TOO_LARGE and capacity < _LAST_CAPACITY:
                capacity *= 4
                continue
            self._confirmed(function, code, word.value, (REPLY_OK,))
            if result < 0:
                raise QeltraError(function, result, f"command {code}: {result_text(function, result)}")
            return buffer.raw[:result]

    def download(self, code, request=b"", timeout=None):
        """A multi-packet answer (QELTRA_READDATA1, with the chunk map) as bytes."""
        handle, timeout = self._open("QELTRA_READDATA1"), self.timeout if timeout is None else timeout
        return self._read("QELTRA_READDATA1", code, request,
                          lambda word, buffer, capacity, length: self._lib.QELTRA_READDATA1(
                              handle, word, buffer, capacity, length, 1, timeout))

    def read_buffered(self, code, request=b"", timeout=None):
        """An answer the device prepares in its buffer (QELTRA_READDATA) as bytes; the buffer grows
        while the answer does not fit."""
        handle, timeout = self._open("QELTRA_READDATA"), self.timeout if timeout is None else timeout
        return self._read("QELTRA_READDATA", code, request,
                          lambda word, buffer, capacity, length: self._lib.QELTRA_READDATA(
                              handle, word, buffer, capacity, length, self.block_size, timeout))

    def events(self, count=None, timeout=None):
        """Yields (value, data) for each event as it arrives, until `count` events or `timeout`
        seconds have passed (both None: until the session closes or the caller stops). Not with
        an on_event callback, which takes them instead."""
        if self._on_event is not None:
            raise ValueError("this session hands its events to on_event")
        deadline = None if timeout is None else time.monotonic() + timeout
        delivered = 0
        while (count is None or delivered < count) and self._handle:
            wait = 0.1 if deadline is None else min(0.1, deadline - time.monotonic())
            if wait <= 0:
                return
            try:
                event = self._events.get(timeout=wait)
            except queue.Empty:
                continue
            delivered += 1
            yield event
