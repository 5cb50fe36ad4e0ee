"""The Wireshark dissector against a capture of a scripted session.

qeltra-sim runs with --pcap, a serial line behind a simulated modem, and a fault stage that breaks
the checksum of one packet (the first transmission of an event). A session through libqeltra over
UDP opens with authentication, sends a command, raises an event and acknowledges it, uploads a
block, downloads in chunks, makes a buffered (LZO-compressed) read and closes; a second session
dials the modem on the serial line, opens, sends a command and hangs up. tshark then decodes the
capture with tools/wireshark/qeltra.lua, and every packet's decoded fields are compared with what
the sessions sent and received.

Fails (never skips) when tshark is missing.
"""
import argparse
import base64
import ctypes
import importlib.util
import math
import os
import pathlib
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from serial_checks import crc16, crc8  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--lib", required=True, help="path of libqeltra")
parser.add_argument("--sim", required=True, help="path of qeltra-sim")
parser.add_argument("--dissector", required=True, help="path of qeltra.lua")
parser.add_argument("--tshark", required=True, help="path of tshark")
parser.add_argument("--codes", required=True, help="path of the generated code tables (the binding's _codes.py)")
args = parser.parse_args()

failures = []
_spec = importlib.util.spec_from_file_location("qeltra_codes", args.codes)
CODES = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(CODES)
CODE = {name: value for value, name in CODES.PACKET.items()}


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


if not (args.tshark and os.path.isfile(args.tshark) and os.access(args.tshark, os.X_OK)):
    sys.exit(f"tshark not found ({args.tshark!r}): install Debian's tshark package to run the dissector test")

PASSWORD = 1234
DEVICE_ID = 3
DIAL = "5551234"
EVENT_TEXT = b"door 3 open"
USERS = 120
REPLY_OK = CODE["REPLY_OK"]
TIMEOUT = 2000
# Packets leaving the device, in order: the open's answer, the authentication's, the command's, the
# event command's, then the event. That event's first transmission gets a bad checksum.
CORRUPTED_OUTBOUND = 5

# ---- the simulator, with its --verbose lines read on a thread ----

work = pathlib.Path(tempfile.mkdtemp(prefix="qeltra-dissector-"))
capture = work / "session.pcap"
sim = subprocess.Popen([args.sim, "--udp", "127.0.0.1:0", "--password", str(PASSWORD), "--pcap", str(capture),
                        "--verbose", "--fault-direction", "out", "--corrupt-packet", str(CORRUPTED_OUTBOUND),
                        "--serial", "--device-id", str(DEVICE_ID), "--modem"],
                       stdout=subprocess.PIPE, text=True)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(line) for line in sim.stdout], daemon=True).start()


def wait_for_line(pattern, seconds=10):
    """The next simulator line that matches `pattern` (lines before it are passed over)."""
    try:
        while True:
            line = lines.get(timeout=seconds)
            match = re.search(pattern, line)
            if match:
                return match
    except queue.Empty:
        sys.exit(f"the simulator printed no line matching {pattern!r} within {seconds} s")


try:
    port = int(wait_for_line(r"listening on udp 127\.0\.0\.1:(\d+)").group(1))
    serial_path = wait_for_line(r"listening on serial (\S+)").group(1)

    # ---- the session ----

    lib = ctypes.CDLL(args.lib)
    c_int16p, c_void_p, c_int32 = ctypes.POINTER(ctypes.c_int16), ctypes.c_void_p, ctypes.c_int32
    Callback = ctypes.CFUNCTYPE(None, ctypes.c_ssize_t, ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p)
    lib.QELTRA_INIT.restype = c_void_p
    lib.QELTRA_INIT.argtypes = [ctypes.c_char_p, ctypes.c_char_p, c_int32, c_int32, Callback, ctypes.c_ssize_t, c_int32]
    lib.QELTRA_INITEX.restype = c_void_p
    lib.QELTRA_INITEX.argtypes = lib.QELTRA_INIT.argtypes + [ctypes.c_char_p]
    lib.QELTRA_CLOSE.argtypes = [c_void_p]
    lib.QELTRA_SENDCMD.argtypes = [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32]
    lib.QELTRA_SENDCMDDATA.argtypes = [c_void_p, c_int16p, c_void_p, c_int32, c_void_p, c_int32, c_int32]
    lib.QELTRA_READDATA1.argtypes = [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32, c_int32]
    lib.QELTRA_READDATA.argtypes = [c_void_p, c_int16p, c_void_p, c_int32, c_int32, c_int32, c_int32]
    for name in ("QELTRA_SENDCMD", "QELTRA_SENDCMDDATA", "QELTRA_READDATA1", "QELTRA_READDATA"):
        getattr(lib, name).restype = c_int32

    events = []
    event_seen = threading.Event()

    def on_event(_context, value, length, data):
        events.append((value, ctypes.string_at(data, length) if length > 0 else b""))
        event_seen.set()

    callback = Callback(on_event)
    session = lib.QELTRA_INIT(b"netwire.dll", b"127.0.0.1", port, 0, callback, 0, PASSWORD)
    if not session:
        sys.exit("the session did not open")

    def command(code, data=b"", capacity=0, on=None):
        word = ctypes.c_int16(code)
        buffer = ctypes.create_string_buffer(data, max(len(data), capacity, 1))
        lib.QELTRA_SENDCMD(on or session, ctypes.byref(word), buffer, capacity, len(data), TIMEOUT)
        return word.value, buffer.raw

    check(command(201, b"ping", 64)[0] == REPLY_OK, "the echo command did not end with REPLY_OK")
    check(command(202, EVENT_TEXT)[0] == REPLY_OK, "the event command did not end with REPLY_OK")
    check(event_seen.wait(10), "no event reached the callback")
    check(events == [(0, EVENT_TEXT)], f"events delivered: {events}")
    # The acknowledgement goes out after the callback returns; the next request waits for it.
    wait_for_line(r"^in +code 2000 session \d+ sequence 1 data 0")

    records = "".join(f"pin={n}\tname=User {n}\r\n" for n in range(1, USERS + 1)).encode()
    update = b"\x99\x99Action=Append&Table=user\0"
    word = ctypes.c_int16(110)
    lib.QELTRA_SENDCMDDATA(session, ctypes.byref(word), records, len(records), update, len(update), TIMEOUT)
    check(word.value == REPLY_OK, f"the upload ended with {word.value}")

    query = b"Action=Query&Table=user\0"
    capacity = 1 << 20
    word = ctypes.c_int16(240)
    buffer = ctypes.create_string_buffer(query, capacity)
    downloaded = lib.QELTRA_READDATA1(session, ctypes.byref(word), buffer, capacity, len(query), 1, TIMEOUT)
    check(word.value == REPLY_OK and downloaded > 1024, f"the download ended with {word.value}, {downloaded} bytes")
    check(buffer.raw[:7] == b"Result=", "the download holds no answer text")

    word = ctypes.c_int16(240)
    buffer = ctypes.create_string_buffer(query, capacity)
    buffered = lib.QELTRA_READDATA(session, ctypes.byref(word), buffer, capacity, len(query), 8192, TIMEOUT)
    check(buffered == downloaded, f"the buffered read gave {buffered} bytes, the download {downloaded}")

    lib.QELTRA_CLOSE(session)
    # The close waits briefly for its answer; the simulator stops only once that answer is out.
    wait_for_line(r"^in +code 1001 ")
    wait_for_line(r"^out +code 2000 ")

    # Over the serial line: the modem's probe and dial, open, a command, close and hang-up.
    line = lib.QELTRA_INITEX(b"serwire.dll", serial_path.encode(), DEVICE_ID, 115200, Callback(0), 0, PASSWORD,
                             DIAL.encode())
    if not line:
        sys.exit(f"the serial session did not open (stage {lib.QELTRA_LASTERROR()})")
    check(command(201, b"line", 64, on=line)[0] == REPLY_OK, "the echo over the serial line failed")
    lib.QELTRA_CLOSE(line)  # it sends "+++ATH" twice, 3 s apart, and waits 3 s after the second
finally:
    if sim.poll() is None:
        sim.terminate()
    try:
        sim.wait(10)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait(10)
check(sim.returncode == 0, f"the simulator ended with {sim.returncode}")

# ---- decoding ----

FIELDS = ["frame.number", "frame.p2p_dir", "frame.interface_name", "qeltra_serial.device_id",
          "qeltra_serial.crc.status", "qeltra_serial.text", "qeltra.kind", "qeltra.code", "qeltra.code.name", "qeltra.sequence",
          "qeltra.session", "qeltra.chunk", "qeltra.event.value", "qeltra.checksum.status", "qeltra.response_to",
          "qeltra.response_in", "qeltra.time", "qeltra.text", "qeltra.upload.total", "qeltra.bulk.total",
          "qeltra.bulk.chunk_size", "qeltra.bulk.chunks", "qeltra.prepare.command", "qeltra.buffer.compressed",
          "qeltra.buffer.stored_size", "qeltra.buffer.result_size", "qeltra.block.offset", "qeltra.block.size",
          "qeltra.download.request", "qeltra.download.chunk_in", "qeltra.ack_to", "qeltra.ack_in",
          "qeltra.event.repeat_of", "qeltra.length", "_ws.expert.message"]


def tshark(*options):
    # A home of its own, so that a copy of the dissector in the personal plugins folder is not loaded twice.
    env = dict(os.environ, HOME=str(work), XDG_CONFIG_HOME=str(work / "config"))
    run = subprocess.run([args.tshark, "-n", "-2", "-X", f"lua_script:{args.dissector}", "-r", str(capture),
                          *options], capture_output=True, text=True, env=env, timeout=120)
    noise = [line for line in run.stderr.splitlines() if line and "could be dangerous" not in line]
    check(run.returncode == 0 and not noise, f"tshark {' '.join(options)}: status {run.returncode}, {noise}")
    return run.stdout


def rows(*options):
    out = tshark(*options, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=;",
                 *[x for field in FIELDS for x in ("-e", field)])
    return [dict(zip(FIELDS, line.split("|"))) for line in out.splitlines()]


decoded = rows("-d", f"udp.port=={port},qeltra")  # Decode As
by_preference = rows("-o", f"qeltra.port:{port}")  # the port preference
check(decoded == by_preference, "Decode As and the port preference decode the capture differently")

# ---- what the capture must show, packet by packet ----

KIND = {"request": "1", "reply": "2", "event": "3", "ack": "4", "chunk": "5"}
NAMES = {**CODES.PACKET, 201: "command 201", 202: "command 202"}
expected = []
state = {"sequence": 0, "session": decoded[1]["qeltra.session"] if len(decoded) > 1 else "?",
         "link": {"frame.interface_name": f"udp 127.0.0.1:{port}"}}


def add(direction, kind, code, sequence, **fields):
    row = {"from": direction, "qeltra.kind": KIND[kind], "qeltra.code": str(code), "qeltra.code.name": NAMES[code],
           "qeltra.sequence": str(sequence), "qeltra.checksum.status": "1", **state["link"]}
    row.update({f"qeltra.{k}".replace("__", "."): str(v) for k, v in fields.items()})
    expected.append(row)
    return len(expected)  # its frame number


def exchange(code, reply=REPLY_OK, request_fields=None, reply_fields=None, reply_session=None):
    """A request and its reply; returns both frame numbers."""
    sequence = state["sequence"]
    state["sequence"] += 1
    session = "0" if code == 1000 else state["session"]
    request = add("client", "request", code, sequence, session=session, **(request_fields or {}))
    answer = add("device", "reply", reply, sequence, response_to=request, **(reply_fields or {}))
    if reply_session is not None:
        expected[-1]["qeltra.session"] = str(reply_session)
    expected[request - 1]["qeltra.response_in"] = str(answer)
    return request, answer


def chunks(count, request, sequence, size, total):
    frames = []
    for index in range(count):
        frames.append(add("device", "chunk", 1501, sequence, chunk=index, download__request=request,
                          length=min(size, total - index * size)))
    expected[request - 1]["qeltra.download.chunk_in"] = ";".join(map(str, frames))


exchange(1000, 2005)
exchange(1102)
exchange(201, request_fields={"length": 4})
exchange(202, request_fields={"length": len(EVENT_TEXT)})
bad = add("device", "event", 500, 1, event__value=0, checksum__status=0, length=len(EVENT_TEXT))
good = add("device", "event", 500, 1, event__value=0, length=len(EVENT_TEXT))
ack = add("client", "ack", 2000, 1, session=state["session"], ack_to=good)
expected[good - 1]["qeltra.ack_in"] = str(ack)

exchange(1500, request_fields={"upload.total": len(records)})
for offset in range(0, len(records), 1024):
    exchange(1501, request_fields={"length": min(1024, len(records) - offset)})
exchange(119)
exchange(110, request_fields={"text": "Action=Append&Table=user"}, reply_session=USERS)
exchange(1502)

chunk_count = math.ceil(downloaded / 1024)
request, _ = exchange(240, 1500, {"text": "Action=Query&Table=user"},
                      {"bulk.total": downloaded, "bulk.chunk_size": 1024, "bulk.chunks": chunk_count})
chunks(chunk_count, request, state["sequence"] - 1, 1024, downloaded)

exchange(1503, request_fields={"prepare.command": 240, "text": "Action=Query&Table=user"},
         reply_fields={"buffer.compressed": 1, "buffer.result_size": downloaded})
prepare_reply = expected[-1]
stored = int(decoded[len(expected) - 1]["qeltra.buffer.stored_size"] or 0) if len(decoded) >= len(expected) else 0
check(0 < stored < downloaded, f"the buffered read stored {stored} bytes for {downloaded}: not compressed")
prepare_reply["qeltra.buffer.stored_size"] = str(stored)
stored_chunks = math.ceil(stored / 1024)
request, _ = exchange(1504, 1500, {"block.offset": 0, "block.size": stored},
                      {"bulk.total": stored, "bulk.chunks": stored_chunks})
chunks(stored_chunks, request, state["sequence"] - 1, 1024, stored)
exchange(1502)
exchange(1001)

# The serial line: the modem's dialogue as text (the device's side echoes each command line), then
# frames for device 3 with a session of their own.
serial_link = {"frame.interface_name": f"serial {serial_path}"}


def text(direction, value):
    expected.append({"from": direction, "qeltra_serial.text": value, "qeltra.code": "", **serial_link})


def modem(command, answer):
    text("client", command)
    text("device", command)  # the echo
    text("device", answer)


modem("AT\\r", "\\r\\nOK\\r\\n")
modem(f"ATD{DIAL}\\r", "\\r\\nCONNECT 115200\\r\\n")
first_frame = len(expected)
state.update(sequence=0, session=decoded[first_frame + 1]["qeltra.session"] if len(decoded) > first_frame + 1 else "?",
             link={**serial_link, "qeltra_serial.device_id": str(DEVICE_ID), "qeltra_serial.crc.status": "1"})
exchange(1000, 2005)
exchange(1102)
exchange(201, request_fields={"length": 4})
exchange(1001)
text("client", "+++ATH\\r")  # online: the escape hangs up
text("device", "\\r\\nOK\\r\\n")
modem("+++ATH\\r", "\\r\\nOK\\r\\n")  # the second one finds the modem in command mode

# ---- comparison ----

check(len(decoded) == len(expected), f"the capture holds {len(decoded)} packets, the session made {len(expected)}")
for number, (want, got) in enumerate(zip(expected, decoded), start=1):
    from_device = got["frame.p2p_dir"] == "0"  # sent by the simulator
    check((want["from"] == "device") == from_device, f"frame {number}: sent by the wrong side")
    for field, value in want.items():
        if field != "from" and got.get(field) != value:
            failures.append(f"frame {number} ({want.get('qeltra.code.name', 'text')}): {field} is {got.get(field)!r}, "
                            f"expected {value!r}")
    is_bad = want.get("qeltra.checksum.status") == "0"
    check(("Bad checksum" in got["_ws.expert.message"]) == is_bad,
          f"frame {number}: expert info {got['_ws.expert.message']!r}")
    if want.get("qeltra.kind") == KIND["reply"]:
        check(re.fullmatch(r"\d+\.\d+", got["qeltra.time"] or "") is not None,
              f"frame {number}: no response time ({got['qeltra.time']!r})")

# The Info column names the code and flags the bad checksum.
info = tshark("-d", f"udp.port=={port},qeltra", "-T", "fields", "-e", "_ws.col.Info").splitlines()
check(len(info) >= bad and "[BAD CHECKSUM]" in info[bad - 1] and "Event" in info[bad - 1],
      f"the Info column of the bad event: {info[bad - 1] if len(info) >= bad else None!r}")
check(len(info) >= 2 and "REPLY_AUTH_REQUIRED" in info[1], "the Info column of the open's answer")

# ---- malformed packets: decoded as far as they go, flagged, never a Lua error ----


def seal(code, session, sequence, data=b""):
    packet = bytearray(struct.pack("<4H", code, 0, session, sequence) + data)
    total = sum(packet[i] | (packet[i + 1] << 8 if i + 1 < len(packet) else 0) for i in range(0, len(packet), 2))
    while total > 0xFFFF:
        total = (total >> 16) + (total & 0xFFFF)
    struct.pack_into("<H", packet, 2, 0xFFFF - total)
    return bytes(packet)


def write_pcap(path, records, link_type):
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type))
    for number, record in enumerate(records):
        out += struct.pack("<IIII", 1, number, len(record), len(record)) + record
    path.write_bytes(bytes(out))


def udp_records(packets):
    """Raw-IP records of UDP datagrams between 127.0.0.1:50000 (client) and 127.0.0.2:4370 (device)."""
    records = []
    for number, (from_device, payload) in enumerate(packets):
        ports = (4370, 50000) if from_device else (50000, 4370)
        hosts = (b"\x7f\0\0\x02", b"\x7f\0\0\x01") if from_device else (b"\x7f\0\0\x01", b"\x7f\0\0\x02")
        udp = struct.pack(">HHHH", *ports, 8 + len(payload), 0) + payload
        records.append(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), number, 0, 64, 17, 0, *hosts) + udp)
    return records


C, D = False, True
odd = [
    (C, b""),  # an empty datagram reaches no dissector
    (C, b"\xe8\x03\x17"), (C, b"\xe8\x03\x17\xfc\0\0\0"),                               # shorter than a header
    (C, seal(1503, 1, 1, b"\x01")), (D, seal(2000, 1, 1, b"\x00\x01\x02\x03\x04")),  # prepare, short buffer info
    (C, seal(1504, 1, 2, b"\0\0\0\0\x01")),                                          # short block request
    (D, seal(1500, 1, 2, struct.pack("<ii", -5, 0))), (D, seal(1501, 65535, 2, b"x" * 10)),  # no chunk size
    (C, seal(240, 1, 3, b"\xff\xfe text without its zero")),
    (D, seal(1500, 1, 3, struct.pack("<ii", 100, 10))), (D, seal(1501, 50, 3, b"y" * 10)),  # chunk past the total
    (C, seal(110, 1, 4, b"\x99")), (C, seal(1102, 1, 5, b"\x01\x02")), (C, seal(1500, 1, 6, b"\x01\x02\x03")),
    (C, seal(119, 1, 7)), (D, seal(2000, 1, 7, b"\x01\x02")),                       # short hash
    (D, seal(2000, 1, 8, b"z" * 1100)),                                              # longer than a packet
    (D, seal(500, 0, 0)), (C, seal(2000, 1, 0)),                                     # empty event, its ack
    (D, seal(1500, 1, 9, struct.pack("<ii", 2 ** 31 - 1, 1))),
    (D, b"\xdc\x05\0\0" + seal(1500, 1, 9)[4:]),                                     # bad checksum
]
odd_capture = work / "malformed.pcap"
write_pcap(odd_capture, udp_records(odd), 101)
capture = odd_capture
verbose = tshark("-V", "-d", "udp.port==4370,qeltra")
check("Lua Error" not in verbose and "Malformed Packet" not in verbose,
      "malformed packets: " + "; ".join(l.strip() for l in verbose.splitlines() if "Lua Error" in l or "Malformed" in l))
odd_rows = rows("-d", "udp.port==4370,qeltra")
check(len(odd_rows) == len(odd), f"malformed capture: {len(odd_rows)} of {len(odd)} packets decoded")
messages = [row["_ws.expert.message"] for row in odd_rows]
for number, expect in [(2, "Shorter than a packet header"), (3, "Shorter than a packet header"),
                       (5, "Payload shorter than its layout"), (6, "Payload shorter than its layout"),
                       (11, "Chunk lies beyond the announced total"), (16, "Payload shorter than its layout"),
                       (17, "More data than a packet may carry"), (21, "Bad checksum")]:
    check(len(messages) >= number and expect in messages[number - 1],
          f"malformed frame {number}: expert info {messages[number - 1] if len(messages) >= number else None!r}")

# ---- serial frames (link type USER0): the frame checks, the packet inside, pairs and chunks ----


def frame(from_device, device, packet, damage=None):
    head = bytearray(struct.pack("<BBH", 0xA8 if from_device else 0xA7, device, len(packet)))
    head.append(crc8(head))
    body = bytearray(head + packet)
    body += struct.pack("<H", crc16(body[1:]))
    if damage == "crc":
        body[-1] ^= 0x40
    elif damage == "header":
        body[4] ^= 0x01
    return bytes(body)


chunk_a, chunk_b = b"R" * 1024, b"S" * 476
line = [
    b"AT\r", b"AT\r\r\nOK\r\n",                                                          # the modem's dialogue
    frame(C, 3, seal(1000, 0, 0)), frame(D, 3, seal(2000, 77, 0)),                       # 3, 4: open and answer
    frame(C, 3, seal(240, 77, 1, b"Action=Query&Table=user\0")),                         # 5
    frame(D, 3, seal(1500, 77, 1, struct.pack("<ii", 1500, 1024))),                      # 6
    frame(D, 3, seal(1501, 0, 1, chunk_a)), frame(D, 3, seal(1501, 1, 1, chunk_b)),      # 7, 8
    frame(C, 3, seal(201, 77, 2, b"ping"), damage="crc"),                                # 9: dropped by the device
    frame(C, 3, seal(201, 77, 2, b"ping")), frame(D, 3, seal(2000, 77, 2, b"ping")),     # 10, 11
    frame(D, 3, seal(2000, 77, 2, b"x"), damage="header"),                               # 12
    frame(D, 3, seal(2000, 77, 3, b"y" * 40))[:20],                                      # 13: cut short
]
serial_capture = work / "serial.pcap"
write_pcap(serial_capture, line, 147)
capture = serial_capture
serial_fields = ["qeltra.code", "qeltra.sequence", "qeltra.chunk", "qeltra.checksum.status", "qeltra.response_to",
                 "qeltra.download.request", "qeltra.text", "qeltra_serial.device_id", "qeltra_serial.header_check.status",
                 "qeltra_serial.crc.status", "qeltra_serial.text"]
out = tshark("-T", "fields", "-E", "separator=|", *[x for field in serial_fields for x in ("-e", field)])
got = [dict(zip(serial_fields, row.split("|"))) for row in out.splitlines()]
want = {
    1: {"qeltra_serial.text": "AT\\r", "qeltra.code": ""},  # tshark writes a CR as \\r
    3: {"qeltra.code": "1000", "qeltra_serial.device_id": "3", "qeltra_serial.crc.status": "1",
        "qeltra_serial.header_check.status": "1"},
    4: {"qeltra.code": "2000", "qeltra.response_to": "3"},
    5: {"qeltra.code": "240", "qeltra.text": "Action=Query&Table=user"},
    6: {"qeltra.code": "1500", "qeltra.response_to": "5"},
    7: {"qeltra.chunk": "0", "qeltra.download.request": "5"},
    8: {"qeltra.chunk": "1", "qeltra.download.request": "5"},
    9: {"qeltra.code": "201", "qeltra_serial.crc.status": "0", "qeltra.checksum.status": "1"},
    11: {"qeltra.response_to": "10"},
    12: {"qeltra_serial.header_check.status": "0", "qeltra.response_to": ""},
    13: {"qeltra.code": "", "qeltra_serial.device_id": "3"},
}
check(len(got) == len(line), f"serial capture: {len(got)} of {len(line)} packets decoded")
for number, fields in want.items():
    for field, value in fields.items():
        actual = got[number - 1].get(field) if len(got) >= number else None
        check(actual == value, f"serial frame {number}: {field} is {actual!r}, expected {value!r}")
serial_verbose = tshark("-V")
check("Lua Error" not in serial_verbose, "serial capture: a Lua error")

# ---- the web side: one request and its answer as HTTP over TCP ----

web_capture = work / "web.pcap"
web = subprocess.Popen([args.sim, "--udp", "127.0.0.1:0", "--http", "127.0.0.1:0", "--pcap", str(web_capture)],
                       stdout=subprocess.PIPE, text=True)
try:
    web_port = None
    for _ in range(2):
        found = re.search(r"listening on http 127\.0\.0\.1:(\d+)", web.stdout.readline())
        web_port = int(found.group(1)) if found else web_port
    check(web_port is not None, "the web simulator reported no http port")
    if web_port is not None:
        request = urllib.request.Request(f"http://127.0.0.1:{web_port}/data/Count", data=b"Table=user", method="POST",
                                         headers={"Authorization": "Basic " + base64.b64encode(b"admin:admin").decode(),
                                                  "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            check(answer.read() == b"Result=0\r\n", "the web side's count answer")
finally:
    web.terminate()
    web.wait(10)
env = dict(os.environ, HOME=str(work), XDG_CONFIG_HOME=str(work / "config"))
web_fields = ["tcp.stream", "tcp.flags.syn", "http.request.method", "http.request.uri", "http.authorization",
              "http.response.code", "http.content_length", "http.file_data", "_ws.expert.message"]
shown = subprocess.run([args.tshark, "-n", "-r", str(web_capture), "-d", f"tcp.port=={web_port},http", "-T", "fields",
                        "-E", "separator=|", *[x for f in web_fields for x in ("-e", f)]],
                       capture_output=True, text=True, env=env, timeout=120)
check(shown.returncode == 0, f"tshark on the web capture: {shown.stderr}")
web_rows = [dict(zip(web_fields, line.split("|"))) for line in shown.stdout.splitlines()]
check(len(web_rows) == 5, f"web capture: {len(web_rows)} packets, expected the handshake, a request and an answer")
if len(web_rows) == 5:
    check([r["tcp.flags.syn"] for r in web_rows[:3]] == ["1", "1", "0"], f"web capture handshake: {web_rows[:3]}")
    check(len({r["tcp.stream"] for r in web_rows}) == 1, "web capture: one TCP stream")
    sent, answered = web_rows[3], web_rows[4]
    check((sent["http.request.method"], sent["http.request.uri"]) == ("POST", "/data/Count"), f"request: {sent}")
    check(sent["http.authorization"] == "Basic ***", f"the credentials are not masked: {sent['http.authorization']}")
    check(answered["http.response.code"] == "200" and answered["http.content_length"] == "10", f"answer: {answered}")
    check("Result=0" in bytes.fromhex(answered["http.file_data"].replace(":", "")).decode("latin-1")
          if re.fullmatch(r"[0-9a-f:]+", answered["http.file_data"]) else "Result=0" in answered["http.file_data"],
          f"answer body: {answered['http.file_data']!r}")
    check(not any(r["_ws.expert.message"] for r in web_rows if "checksum" in r["_ws.expert.message"].lower()),
          "web capture: a checksum warning")
check(base64.b64encode(b"admin:admin") not in web_capture.read_bytes(), "the capture holds the credentials")

if failures:
    print(f"{len(failures)} mismatch(es); captures kept in {work}")
    for failure in failures[:60]:
        print("  " + failure)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print(f"dissector: {len(expected)} packets decoded as expected")
