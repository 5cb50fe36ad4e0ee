# Written by tools/gen-tables from the tables of include/qeltra.h and include/qeltra_util.h:
# edit the tables there, never this file.
__version__ = "0.1.0"

STATUS = {
    -2: ("QELTRA_STATUS_NO_REPLY", "no reply arrived within the time-out"),
    -3: ("QELTRA_STATUS_LINK_FAILED", "the link failed (a send failed, no session, or the request does not fit one packet)"),
    -5: ("QELTRA_STATUS_TRANSFER_FAILED", "the transfer failed (missing or damaged data, or a reply larger than the buffer)"),
    2000: ("QELTRA_REPLY_OK", "the device confirmed the request"),
    2001: ("QELTRA_REPLY_ERROR", "the device refused the request"),
    2002: ("QELTRA_REPLY_OK_DATA", "the device confirmed the request and sent data"),
    2003: ("QELTRA_REPLY_RETRY", "the device is busy; the request is repeated"),
    2004: ("QELTRA_REPLY_OK_EMPTY", "the device confirmed the request; it has no data"),
    2005: ("QELTRA_REPLY_AUTH_REQUIRED", "the device asks for the password"),
    -1: ("QELTRA_REPLY_UNSUPPORTED", "the device does not know the command (reply code 65535)"),
}

RESULT = {
    -1: ("QELTRA_RESULT_FAILED", "the request failed (bad arguments, a failed send, or a transfer that did not complete)"),
    -2: ("QELTRA_RESULT_NO_REPLY", "no reply, or the device refused a block of the transfer"),
    -3: ("QELTRA_RESULT_GAVE_UP", "the transfer failed repeatedly and was given up"),
    -6: ("QELTRA_RESULT_NULL_HANDLE", "no device handle (the connection is not open)"),
    -100: ("QELTRA_RESULT_REPLY_TOO_LARGE", "the reply is larger than the buffer"),
    -901: ("QELTRA_RESULT_BAD_REQUEST", "the request was refused before sending: it does not fit its 2048-byte buffer or the caller's buffer, a required text is missing, or a name, filter or option holds '&', a carriage return or a line feed"),
    -902: ("QELTRA_RESULT_NOT_OK", "the device did not confirm the request (no reply, a refusal, a link failure, or a request longer than one packet)"),
    -930: ("QELTRA_RESULT_HTTP_NETWORK", "no connection to the device, or it broke off"),
    -931: ("QELTRA_RESULT_HTTP_TIMEOUT", "the device did not connect or answer in time"),
    -932: ("QELTRA_RESULT_HTTP_STATUS", "the answer's HTTP status is neither 200 nor 401"),
    -933: ("QELTRA_RESULT_HTTP_MALFORMED", "a malformed answer (no \"Result=<n>\" line, or a status line or header that is not HTTP)"),
    -934: ("QELTRA_RESULT_HTTP_TOO_LARGE", "the answer is larger than 64 MiB"),
    -935: ("QELTRA_RESULT_HTTP_TLS", "HTTPS refused: the certificate is not trusted, or is for another host"),
    -936: ("QELTRA_RESULT_HTTP_UNAUTHORIZED", "status 401: the device refused the name or password"),
    -937: ("QELTRA_RESULT_HTTP_FAILED", "the request could not be made (no memory, client failure)"),
}

STAGE = {
    0: ("QELTRA_STAGE_OPEN", "the session opened"),
    -1: ("QELTRA_STAGE_NO_ENTRY_POINTS", "the transport library lacks ZEZAVE_INIT, ZEZAVE_CLOSE, ZEZAVE_SEND or ZEZAVE_READ"),
    -2: ("QELTRA_STAGE_TRANSPORT_FAILED", "the transport did not open (ZEZAVE_INIT gave no transport: a bad address, port or device)"),
    -3: ("QELTRA_STAGE_TRANSPORT_OPEN", "the transport is open; the session's events and thread are being created"),
    -4: ("QELTRA_STAGE_THREAD_RUNNING", "the receive thread runs; the open command is being sent"),
    -5: ("QELTRA_STAGE_THREAD_FAILED", "the receive thread could not be started"),
    -6: ("QELTRA_STAGE_AUTH_FAILED", "authentication failed (wrong password?)"),
    -7: ("QELTRA_STAGE_REJECTED", "the device did not accept the session (no answer or refused)"),
    -8: ("QELTRA_STAGE_LIBRARY_NOT_LOADED", "the transport library could not be loaded"),
    -9: ("QELTRA_STAGE_BAD_DIAL_STRING", "the dial string is longer than 19 characters or holds a character that is not a dial character"),
    -10: ("QELTRA_STAGE_BAD_CLOCK", "the link opened, but the device's clock answer was missing or out of range"),
    -11: ("QELTRA_STAGE_BAD_CONNECTION_STRING", "the connection string opens nothing: no or an unknown protocol, or an HTTP address, port, name or password missing or unusable"),
    -100: ("QELTRA_STAGE_MODEM_FAILED", "the modem did not connect, or the device did not accept the session over it"),
}

IMAGE = {
    1: ("QELTRA_BMP_OK", "written"),
    -1: ("QELTRA_BASE64_INVALID", "not Base64 (an invalid character, a null argument, or an input too large)"),
    -106: ("QELTRA_BMP_NO_MEMORY", "out of memory"),
    -201: ("QELTRA_BMP_BAD_IMAGE_TEXT", "the description lacks \"Width:\", \"Height:\" or \"Image:\", or gives a size that is zero, negative or too large"),
    -202: ("QELTRA_BMP_CANNOT_WRITE", "the file could not be opened or written"),
}

COMMAND = {
    7: ("QELTRA_OP_DB_READ", "read a device database area (QELTRA_READDB's request byte follows)"),
    110: ("QELTRA_OP_TEXT_UPDATE", "a text update (\"Action=Append|Update|InfoUpdate...\" behind QELTRA_UPDATE_MARKER), after an upload"),
    119: ("QELTRA_OP_BULK_CHECKSUM", "the device checks an uploaded block and answers its data hash"),
    240: ("QELTRA_OP_TEXT_QUERY", "a text query (\"Action=Query|Count|Delete|InfoQuery|GetRTLog...\" and its terminator)"),
    500: ("QELTRA_OP_EVENT", "a real-time event the device sends (acknowledged by the library)"),
    1000: ("QELTRA_OP_OPEN_SESSION", "open a session"),
    1001: ("QELTRA_OP_CLOSE_SESSION", "close the session"),
    1102: ("QELTRA_OP_AUTH", "the authentication answer"),
    1500: ("QELTRA_OP_BULK_BEGIN", "a bulk transfer's announcement (upload or download)"),
    1501: ("QELTRA_OP_BULK_CHUNK", "one chunk of a bulk transfer"),
    1502: ("QELTRA_OP_BULK_RELEASE", "free the device's prepared buffer"),
    1503: ("QELTRA_OP_BUFFER_PREPARE", "have the device prepare a command's answer in its buffer"),
    1504: ("QELTRA_OP_BUFFER_READ", "read a slice of the prepared buffer"),
    39321: ("QELTRA_UPDATE_MARKER", "0x9999: the two bytes 0x99 0x99 that open every text update request"),
}

DEVICE = {
    -101: ("QELTRA_DEVICE_BAD_REQUEST", "a required parameter is missing"),
    -102: ("QELTRA_DEVICE_UNKNOWN_ACTION", "unknown action"),
    -103: ("QELTRA_DEVICE_UNKNOWN_TABLE", "unknown table"),
    -104: ("QELTRA_DEVICE_UNKNOWN_FIELD", "unknown field"),
    -105: ("QELTRA_DEVICE_BAD_FILTER", "a filter term without '='"),
    -106: ("QELTRA_DEVICE_BAD_DATA", "malformed data (a pair without '=' or no assignments)"),
    -107: ("QELTRA_DEVICE_UNKNOWN_ITEM", "unknown item"),
    -108: ("QELTRA_DEVICE_READ_ONLY_ITEM", "the item is read-only"),
}

# The packet protocol's command, event and reply codes: value -> name.
PACKET = {
    7: "OP_DB_READ",
    110: "OP_TEXT_UPDATE",
    119: "OP_BULK_CHECKSUM",
    240: "OP_TEXT_QUERY",
    500: "OP_EVENT",
    1000: "OP_OPEN_SESSION",
    1001: "OP_CLOSE_SESSION",
    1102: "OP_AUTH",
    1500: "OP_BULK_BEGIN",
    1501: "OP_BULK_CHUNK",
    1502: "OP_BULK_RELEASE",
    1503: "OP_BUFFER_PREPARE",
    1504: "OP_BUFFER_READ",
    2000: "REPLY_OK",
    2001: "REPLY_ERROR",
    2002: "REPLY_OK_DATA",
    2003: "REPLY_RETRY",
    2004: "REPLY_OK_EMPTY",
    2005: "REPLY_AUTH_REQUIRED",
    65535: "REPLY_UNSUPPORTED",
}

# Request limits and the growth of a text query's buffer.
QUERY_REQUEST_MAX = 1020
UPDATE_REQUEST_MAX = 1021
REPLY_CAPACITY_FIRST = 1048576
REPLY_CAPACITY_LAST = 268435456
REPLY_CAPACITY_FACTOR = 4

# The connection string: its keys, its protocols (-> family) and the numbers each family reads,
# in the order they are checked: (key, family, low, high).
CONNECTION_KEYS = ("protocol", "ipaddress", "port", "timeout", "passwd", "baudrate", "deviceid", "name", "rts", "rtsdelay", "dial")
CONNECTION_PROTOCOLS = {"UDP": "UDP", "RS232": "SERIAL", "RS485": "SERIAL", "HTTP": "HTTP", "HTTPS": "HTTP"}
CONNECTION_NUMBERS = (
    ("timeout", "ANY", 0, 2147483647),
    ("port", "UDP", 1, 65535),
    ("passwd", "UDP", -2147483648, 4294967295),
    ("baudrate", "SERIAL", 1, 2147483647),
    ("deviceid", "SERIAL", 0, 2147483647),
    ("passwd", "SERIAL", -2147483648, 4294967295),
    ("port", "HTTP", 1, 65535),
)
