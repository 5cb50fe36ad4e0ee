"""Python binding of libqeltra over ctypes (no compile step).

    import qeltra
    with qeltra.connect("protocol=UDP,ipaddress=127.0.0.1,port=4370,timeout=2000,passwd=0") as device:
        device.append("user", [{"pin": "1", "name": "Ada"}])
        print(device.query("user", filter="pin=1"))      # [{'pin': '1', 'name': 'Ada', ...}]

    with qeltra.Session("protocol=UDP,ipaddress=127.0.0.1,port=4370") as session:   # the packet layer
        reply = session.command(201, b"ping")          # the reply's bytes (session.py)

Text is bytes to the library and the device; the binding decodes what it reads and encodes what it
sends with the device's encoding, `connect(..., encoding="utf-8")` by default ("cp1252",
"latin-1", any codec Python knows), with the "surrogateescape" error handler: a byte the encoding
cannot decode becomes a lone surrogate (0xE9 in UTF-8 text reads as "\\udce9") and is written back
as that same byte, so a record read and written back is byte-identical. Bytes are accepted wherever
text is.

The library is found through the QELTRA_LIBRARY environment variable (a file path), then where
cmake --install put it (for a package installed that way), beside this package, in the source
tree's build/lib, by the system's loader, and last in the library directory of the prefix whose
bin/ holds the qeltra program found on the PATH. Every failure
raises QeltraError, whose `code` is the function's result; a connection string, record or filter
that could change what a request does raises ValueError before anything is sent.
"""
import ctypes
import ctypes.util
import os
import shutil
import sys
import threading

from . import _codes

__version__ = _codes.__version__

__all__ = ["QeltraError", "Device", "Session", "connect", "load_library", "parse_reply",
           "base64_encode", "base64_decode", "write_bmp", "mask_secrets", "REPLY_OK", "UPDATE_MARKER"]


def _code(name):
    for table in (_codes.STATUS, _codes.RESULT, _codes.STAGE, _codes.IMAGE):
        for value, (code_name, _) in table.items():
            if code_name == name:
                return value
    raise KeyError(name)


REPLY_OK = _code("QELTRA_REPLY_OK")
_REPLY_TOO_LARGE = _code("QELTRA_RESULT_REPLY_TOO_LARGE")
_NOT_OK = _code("QELTRA_RESULT_NOT_OK")
_FIRST_CAPACITY = _codes.REPLY_CAPACITY_FIRST
_LAST_CAPACITY = _codes.REPLY_CAPACITY_LAST
_UPDATE_FAILURES = tuple(_code(n) for n in ("QELTRA_RESULT_NULL_HANDLE", "QELTRA_RESULT_BAD_REQUEST", "QELTRA_RESULT_NOT_OK"))
# One request packet carries 1024 data bytes: a query's text (with its terminator) goes behind three
# bytes of its own, an update's behind two marker bytes.
QUERY_REQUEST_MAX = _codes.QUERY_REQUEST_MAX
UPDATE_REQUEST_MAX = _codes.UPDATE_REQUEST_MAX
_PACKET_PROTOCOLS = tuple(p for p, family in _codes.CONNECTION_PROTOCOLS.items() if family in ("UDP", "SERIAL"))
_IMAGE_FUNCTIONS = ("base64_encode", "base64_decode", "Base64WriteToBMP")
_OPEN_FUNCTIONS = ("Connect", "QELTRA_INIT")


def result_text(function, code):
    """The words for `code` as `function` returned it (the texts of qeltra.h and qeltra_util.h)."""
    if function in _IMAGE_FUNCTIONS:
        return _codes.IMAGE.get(code, (None, "unexpected result"))[1]
    if function in _OPEN_FUNCTIONS:
        return _codes.STAGE.get(code, (None, "the open failed"))[1]
    if code in _codes.RESULT:
        return _codes.RESULT[code][1]
    if code in _codes.DEVICE:
        return "the device refused the request: " + _codes.DEVICE[code][1]
    return "the device answered with an error"


class QeltraError(Exception):
    """A libqeltra function failed; `code` is its result (or QELTRA_LASTERROR after an open, or None
    when no open was tried)."""

    def __init__(self, function, code, detail=None):
        self.function = function
        self.code = code
        words = detail or result_text(function, code)
        super().__init__(f"{function} failed with result {code}: {words}")


def mask_secrets(connection):
    """The connection string with every password value replaced by "***"."""
    entries = []
    for entry in connection.split(","):
        key, sep, _ = entry.partition("=")
        lowered = key.lower()
        secret = sep and ("passwd" in lowered or "password" in lowered)
        entries.append(f"{key}=***" if secret else entry)
    return ",".join(entries)


# Keys of a connection string, and how each must read where it is used.
_CONNECTION_KEYS = _codes.CONNECTION_KEYS
_PROTOCOLS = tuple(_codes.CONNECTION_PROTOCOLS)


def _integer_in(text, low, high):
    return text.isascii() and text.lstrip("-").isdigit() and low <= int(text) <= high


def check_connection(connection):
    """The connection string's protocol; raises TypeError for a non-text, ValueError naming the key
    and value that the library would misread (before anything is opened)."""
    if isinstance(connection, bytes):
        connection = connection.decode("utf-8", "surrogateescape")
    if not isinstance(connection, str):
        raise TypeError(f"the connection string must be a str, not {type(connection).__name__}")
    values = {}
    for entry in connection.split(","):
        key, sep, value = entry.partition("=")
        if not sep:
            raise ValueError(f"connection string: the entry {mask_secrets(entry)!r} is not key=value")
        if key not in _CONNECTION_KEYS:
            raise ValueError(f"connection string: unknown key {key!r} (keys are {', '.join(_CONNECTION_KEYS)}; "
                             "exactly so, without blanks)")
        values.setdefault(key, value)
    protocol = values.get("protocol")
    if protocol is None:
        raise ValueError(f"connection string: no protocol key (protocol={', '.join(_PROTOCOLS[:-1])} or {_PROTOCOLS[-1]})")
    if protocol not in _PROTOCOLS:
        raise ValueError(f"connection string: protocol={protocol!r} is not one of {', '.join(_PROTOCOLS)}")
    family = _codes.CONNECTION_PROTOCOLS[protocol]
    for key, number_family, low, high in _codes.CONNECTION_NUMBERS:
        if number_family not in ("ANY", family):
            continue
        if key in values and values[key] != "" and not _integer_in(values[key], low, high):
            shown = "***" if key == "passwd" else repr(values[key])
            raise ValueError(f"connection string: {key}={shown} is not a number from {low} to {high}")
    if protocol == "UDP" and not values.get("ipaddress"):
        raise ValueError("connection string: UDP needs ipaddress=ADDRESS")
    address = values.get("ipaddress", "")
    if address.startswith("[") or address.count(":") == 1:  # a bare IPv6 address has two colons or more
        raise ValueError(f"connection string: ipaddress={address!r} holds a port: give the address alone and the "
                         "port as port=")
    if "dial" in values and protocol not in ("RS232", "RS485"):
        raise ValueError("connection string: dial=NUMBER dials through a modem on a serial line: "
                         "it needs protocol=RS232 or RS485")
    return protocol


def _check_pairs(pairs, what, encoding="utf-8"):
    """Refuses keys and values that would add fields or records to a data text."""
    for key, value in pairs:
        key, value = _str(key, encoding), _str(value, encoding)
        for text, name in ((key, "key"), (value, "value")):
            bad = next((c for c in "\t\r\n" if c in text), None)
            if bad:
                raise ValueError(f"{what}: the {name} {text!r} holds {bad!r}, which would start another "
                                 f"{'field' if bad == chr(9) else 'record'}")
        if "=" in key or not key:
            raise ValueError(f"{what}: the key {key!r} is empty or holds '='")


# ---- finding and binding the library ----

if sys.platform == "win32":
    _CALLBACK_FACTORY, _LIBRARY_NAMES = ctypes.WINFUNCTYPE, ["qeltra.dll"]
elif sys.platform == "darwin":
    _CALLBACK_FACTORY, _LIBRARY_NAMES = ctypes.CFUNCTYPE, ["libqeltra.dylib"]
else:
    _CALLBACK_FACTORY, _LIBRARY_NAMES = ctypes.CFUNCTYPE, ["libqeltra.so", "libqeltra.so.0"]

# void callback(intptr_t context, uint32_t value, int32_t length, const void *data)
EventCallback = _CALLBACK_FACTORY(None, ctypes.c_ssize_t, ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p)

_lock = threading.Lock()
_library = None


def _candidates():
    path = os.environ.get("QELTRA_LIBRARY")
    if path:
        yield path
        return  # asked for exactly this file
    here = os.path.dirname(os.path.abspath(__file__))
    source_root = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    directories = [here, os.path.dirname(here)]
    try:  # installed by cmake --install: the library's place relative to this package
        from ._installed import LIBRARY_DIR
        directories.insert(0, os.path.normpath(os.path.join(here, LIBRARY_DIR)))
    except ImportError:
        directories.append(os.path.join(source_root, "build", "lib"))
    for directory in directories:
        for name in _LIBRARY_NAMES:
            candidate = os.path.join(directory, name)
            if os.path.exists(candidate):
                yield candidate
    found = ctypes.util.find_library("qeltra")
    if found:
        yield found
    yield from _LIBRARY_NAMES
    # Last, the tree the qeltra program on the PATH belongs to (<prefix>/bin/qeltra beside
    # <prefix>/lib/libqeltra.so): a package pip installed finds the library of a prefix installed
    # by CMake, such as $HOME/.local, without QELTRA_LIBRARY.
    program = shutil.which("qeltra")
    if program:
        prefix = os.path.dirname(os.path.dirname(os.path.realpath(program)))
        for directory in ("bin",) if sys.platform == "win32" else ("lib", "lib64"):
            for name in _LIBRARY_NAMES:
                candidate = os.path.join(prefix, directory, name)
                if os.path.exists(candidate):
                    yield candidate


def _bind(lib):
    c_int32, c_int16p, c_void_p, c_char_p = ctypes.c_int32, ctypes.POINTER(ctypes.c_int16), ctypes.c_void_p, ctypes.c_char_p
    signatures = {
        "QELTRA_INIT": (c_void_p, [c_char_p, c_char_p, c_int32, c_int32, EventCallback, ctypes.c_ssize_t, c_int32]),
        "QELTRA_CLOSE": (None, [c_void_p]),
        "QELTRA_LASTERROR": (c_int32, []),
        "QELTRA_SENDCMD": (c_int32, [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32]),
        "Connect": (c_void_p, [c_char_p]),
        "Disconnect": (None, [c_void_p]),
        "GetRTLog": (c_int32, [c_void_p, c_void_p, c_int32]),
        "DataQuery": (c_int32, [c_void_p, c_void_p, c_int32, c_char_p, c_char_p, c_char_p, c_char_p]),
        "DataCount": (c_int32, [c_void_p, c_char_p, c_char_p, c_char_p]),
        "DataAppend": (c_int32, [c_void_p, c_char_p, c_char_p, c_char_p]),
        "DataUpdate": (c_int32, [c_void_p, c_char_p, c_char_p, c_char_p, c_char_p]),
        "DataDelete": (c_int32, [c_void_p, c_char_p, c_char_p, c_char_p]),
        "InfoQuery": (c_int32, [c_void_p, c_void_p, c_int32, c_char_p]),
        "InfoUpdate": (c_int32, [c_void_p, c_char_p]),
        "base64_encode": (c_int32, [c_void_p, ctypes.c_uint32, c_void_p]),
        "base64_decode": (c_int32, [c_char_p, c_void_p]),
        "Base64WriteToBMP": (c_int32, [c_char_p, c_char_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes
    return lib


def load_library():
    """The bound libqeltra, loaded on first use (see the module's description for the search order)."""
    global _library
    with _lock:
        if _library is None:
            errors = []
            loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
            for candidate in _candidates():
                try:
                    _library = _bind(loader(candidate))
                    break
                except (OSError, AttributeError) as error:
                    errors.append(f"{candidate}: {error}")
            else:
                raise OSError("libqeltra not found (set QELTRA_LIBRARY to its path): " + "; ".join(errors))
        return _library


def _text(value, encoding="utf-8"):
    """Bytes for the library: a str encoded (lone surrogates back to the bytes they stand for)."""
    if value is None:
        return None
    return value.encode(encoding, "surrogateescape") if isinstance(value, str) else bytes(value)


def _str(value, encoding="utf-8"):
    """A key or value as text: bytes decoded as `_decode` does, anything else through str()."""
    return value.decode(encoding, "surrogateescape") if isinstance(value, (bytes, bytearray)) else str(value)


# ---- replies ----

def _leading_int(text):
    text = text.lstrip()
    digits = ""
    if text[:1] in ("+", "-"):
        digits, text = text[0], text[1:]
    for c in text:
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits.strip("+-") else 0


def parse_record(line):
    """One record line, "field=value" pairs separated by tabs, as a dict."""
    record = {}
    for pair in line.split("\t"):
        if pair:
            field, _, value = pair.partition("=")
            record[field] = value
    return record


def parse_reply(text):
    """("Result=<n>\\r\\n" + one record per line) -> (n, [dict, ...])."""
    result = _leading_int(text[7:]) if len(text) > 7 else 0
    _, _, body = text.partition("\n")
    records = [parse_record(line.rstrip("\r")) for line in body.split("\n") if line.rstrip("\r")]
    return result, records


def _pair(key, value, encoding):
    return f"{_str(key, encoding)}={_str(value, encoding)}"


def format_records(records, encoding="utf-8"):
    """Records as the data text of an append: one line per record, pairs separated by tabs (keys
    and values text or bytes). Raises ValueError for a key or value holding a tab, CR or LF, or a
    key holding "="."""
    if isinstance(records, (str, bytes)):
        return records
    if isinstance(records, dict):
        records = [records]
    records = list(records)
    for record in records:
        _check_pairs(record.items(), "record", encoding)
    return "\r\n".join("\t".join(_pair(k, v, encoding) for k, v in record.items()) for record in records)


def _format_pairs(pairs, encoding="utf-8"):
    if isinstance(pairs, (str, bytes)):
        return pairs
    _check_pairs(pairs.items(), "assignment", encoding)
    return "\t".join(_pair(k, v, encoding) for k, v in pairs.items())


def format_filter(terms, encoding="utf-8"):
    """A filter dict {"pin": 20, "name": "x"} as "pin=20 AND name=x" (a text is used as it is).
    Raises ValueError for keys or values that would add terms or parts to the request."""
    if terms is None or isinstance(terms, (str, bytes)):
        return terms
    _check_pairs(terms.items(), "filter", encoding)
    for key, value in terms.items():
        term = _pair(key, value, encoding)
        if " AND " in term or "&" in term:
            raise ValueError(f"filter: {term!r} holds ' AND ' or '&', which would add a term")
    return " AND ".join(_pair(k, v, encoding) for k, v in terms.items())


# ---- the device data interface ----

class _Handle:
    """A handle of the library that `_release(handle)` closes: at close(), at the end of a `with`, or
    when the object goes away."""
    _handle = None

    def _release(self, handle):
        raise NotImplementedError

    def close(self):
        if self._handle:
            self._release(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class Device(_Handle):
    """An open device handle (Connect); a context manager that disconnects at the end. `encoding`
    is the device's text encoding (see the module's description)."""

    def __init__(self, connection, encoding="utf-8"):
        "".encode(encoding)  # an unknown codec raises LookupError before anything is opened
        self.encoding = encoding
        protocol = check_connection(connection)
        if isinstance(connection, bytes):
            connection = connection.decode("utf-8", "surrogateescape")
        self._packet = protocol in _PACKET_PROTOCOLS
        self._lib = load_library()
        self._handle = self._lib.Connect(_text(connection))
        if not self._handle:
            from .session import connect_failure_words
            reason = self._lib.QELTRA_LASTERROR()
            raise QeltraError("Connect", reason,
                              f"no handle for {mask_secrets(connection)}: {connect_failure_words(connection, reason)}")

    def _release(self, handle):
        self._lib.Disconnect(handle)

    def _bytes(self, value):
        return _text(value, self.encoding)

    def _request(self, action, table, data=None, **parts):
        """The request text the library composes for a table function (its length is what must fit)."""
        text = b"Action=" + action.encode() + b"&Table=" + (self._bytes(table) or b"")
        if data is not None:
            text += b"&" + self._bytes(data)
        for name, value in parts.items():
            if value is not None:
                text += b"&" + name.encode() + b"=" + self._bytes(value)
        return text

    def _check(self, function, result):
        # Without the answer's text a negative number may be the library's code or the device's own.
        if result < 0:
            library = _codes.RESULT.get(result, (None, None))[1]
            words = f"the library's {library}, or the device's own number" if library else "the device's own number"
            if result in _codes.DEVICE:
                words += f" (the simulator's: {_codes.DEVICE[result][1]})"
            raise QeltraError(function, result, f"device or library code {result}: {words}")
        return result

    @staticmethod
    def _device_number(text, result):
        """Whether a query's negative result is the number of the device's answer in the buffer."""
        return text.startswith(b"Result=") and _leading_int(text[7:].decode("ascii", "replace")) == result

    def _check_update(self, function, result):
        # A confirmed update returns the packet layer's value (any number, not a record count);
        # only the library's own codes mean failure.
        if result in _UPDATE_FAILURES:
            raise QeltraError(function, result)
        return result

    def _fits(self, function, request, limit):
        """Refuses, before sending, a request text longer than one packet carries (packet links only)."""
        length = len(self._bytes(request))
        if self._packet and length > limit:
            raise QeltraError(function, _NOT_OK, f"request too long: the request text has {length} characters; "
                                                 f"one packet carries at most {limit}")

    def _query(self, function, call):
        capacity = _FIRST_CAPACITY
        while True:
            buffer = ctypes.create_string_buffer(capacity + 1)
            result = call(buffer, capacity)
            # A reply too large gives -100 on every link; the device's own "Result=-100" is no reason
            # to grow.
            device = result < 0 and self._device_number(buffer.value, result)
            if result == _REPLY_TOO_LARGE and not device and capacity < _LAST_CAPACITY:
                capacity *= _codes.REPLY_CAPACITY_FACTOR
                continue
            if device:
                words = _codes.DEVICE.get(result, (None, None))[1]
                raise QeltraError(function, result, f"the device answered Result={result} (its own number"
                                                    f"{': ' + words if words else ''})")
            if result < 0:
                raise QeltraError(function, result, f"library code {result}: {result_text(function, result)}")
            return parse_reply(buffer.value.decode(self.encoding, "surrogateescape"))

    def query(self, table, fields=None, filter=None, options=None):
        """Records of `table` as a list of dicts; `fields` a text "a,b" or a list of names."""
        if isinstance(fields, (list, tuple)):
            fields = ",".join(_str(f, self.encoding) for f in fields)
        filter = format_filter(filter, self.encoding)
        self._fits("DataQuery", self._request("Query", table, Fields=fields, Filter=filter, Options=options),
                   QUERY_REQUEST_MAX)
        _, records = self._query("DataQuery", lambda b, c: self._lib.DataQuery(
            self._handle, b, c, self._bytes(table), self._bytes(fields), self._bytes(filter), self._bytes(options)))
        return records

    def count(self, table, filter=None, options=None):
        filter = format_filter(filter, self.encoding)
        self._fits("DataCount", self._request("Count", table, Filter=filter, Options=options), QUERY_REQUEST_MAX)
        return self._check("DataCount", self._lib.DataCount(self._handle, self._bytes(table), self._bytes(filter), self._bytes(options)))

    def append(self, table, records, options=None):
        """Adds records (a list of dicts, one dict, or the data text itself). Returns the packet
        layer's value for the confirmed update; raises QeltraError when it was not."""
        data = self._bytes(format_records(records, self.encoding))
        self._fits("DataAppend", self._request("Append", table, Options=options), UPDATE_REQUEST_MAX)
        return self._check_update("DataAppend", self._lib.DataAppend(self._handle, self._bytes(table), data, self._bytes(options)))

    def update(self, table, assignments, filter=None, options=None):
        """Sets fields (a dict or the data text) in the records that `filter` (a text or a dict)
        selects."""
        data = self._bytes(_format_pairs(assignments, self.encoding))
        filter = format_filter(filter, self.encoding)
        self._fits("DataUpdate", self._request("Update", table, data=data, Filter=filter, Options=options),
                   UPDATE_REQUEST_MAX)
        return self._check_update("DataUpdate", self._lib.DataUpdate(self._handle, self._bytes(table), data, self._bytes(filter),
                                                              self._bytes(options)))

    def delete(self, table, filter=None, options=None):
        filter = format_filter(filter, self.encoding)
        self._fits("DataDelete", self._request("Delete", table, Filter=filter, Options=options), QUERY_REQUEST_MAX)
        return self._check("DataDelete", self._lib.DataDelete(self._handle, self._bytes(table), self._bytes(filter),
                                                              self._bytes(options)))

    def info(self, items):
        """Device parameters as a dict; `items` a text "a,b" or a list of names."""
        if isinstance(items, (list, tuple)):
            items = ",".join(_str(i, self.encoding) for i in items)
        self._fits("InfoQuery", b"Action=InfoQuery&Items=" + (self._bytes(items) or b""), QUERY_REQUEST_MAX)
        _, records = self._query("InfoQuery", lambda b, c: self._lib.InfoQuery(self._handle, b, c, self._bytes(items)))
        merged = {}
        for record in records:
            merged.update(record)
        return merged

    def set(self, parameters):
        """Changes device parameters (a dict or the data text)."""
        return self._check_update("InfoUpdate", self._lib.InfoUpdate(self._handle, self._bytes(_format_pairs(parameters, self.encoding))))

    def rtlog(self):
        """The newest real-time log records, as a list of dicts."""
        _, records = self._query("GetRTLog", lambda b, c: self._lib.GetRTLog(self._handle, b, c))
        return records


def connect(connection, encoding="utf-8"):
    """Device(connection, encoding): use as `with qeltra.connect(...) as device:`."""
    return Device(connection, encoding)


# ---- the packet layer: Session, in session.py ----

# ---- image utilities ----

def base64_encode(data):
    data = bytes(data)
    out = ctypes.create_string_buffer(4 * ((len(data) + 2) // 3) + 1)
    length = load_library().base64_encode(data, len(data), out)
    return out.raw[:length].decode("ascii")


def base64_decode(text):
    text = _text(text)
    out = ctypes.create_string_buffer(len(text) * 3 // 4 + 3)
    length = load_library().base64_decode(text, out)
    if length < 0:
        raise QeltraError("base64_decode", length, "an invalid character in the text")
    return out.raw[:length]


def write_bmp(path, width=None, height=None, pixels=None, description=None):
    """Writes a grayscale BMP from `description` ("Width:..Height:..Image:<base64>") or from
    width, height and the pixel bytes (bottom row first)."""
    if description is None:
        description = f"Width:{width}\nHeight:{height}\nImage:{base64_encode(pixels)}"
    result = load_library().Base64WriteToBMP(_text(description), os.fsencode(path))
    if result != 1:
        raise QeltraError("Base64WriteToBMP", result)


from .session import Session, UPDATE_MARKER  # noqa: E402  (the packet layer)
