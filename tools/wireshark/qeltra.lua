-- Wireshark dissector for the qeltra packet protocol.
--
-- Load it for one run with `wireshark -X lua_script:qeltra.lua capture.pcap` (or tshark), or copy it
-- into the personal Lua plugins folder (Help > About Wireshark > Folders). It decodes UDP port 4370;
-- change the port under Preferences > Protocols > QELTRA, or use Decode As... > QELTRA for another.
--
-- Every packet is an 8-byte header of four little-endian 16-bit words (code, checksum, session,
-- sequence) and 0 to 1024 data bytes. The dissector checks the checksum, names the code, decodes the
-- payloads whose layout is known, pairs requests with replies by sequence number, and groups the
-- chunks of a download under the request that asked for it. Filter name: qeltra.
--
-- Serial lines are decoded from captures of link type USER0 (147), one frame per packet, as
-- qeltra-sim --pcap writes them for its serial link.
--
-- Works with the Lua versions of Wireshark 3.6 to 4.4 (5.2 to 5.4).

local HEADER_SIZE = 8
local MAX_DATA = 1024
local DEFAULT_PORT = 4370
local MAX_LISTED_CHUNKS = 64  -- chunk frames listed under a download request

local qeltra = Proto("qeltra", "QELTRA packet protocol")

-- The code table.
-- BEGIN TABLES: written by tools/gen-tables from QELTRA_COMMAND_CODES and QELTRA_STATUS_CODES in include/qeltra.h; edit them there.
local CODE_NAMES = {
  [7] = "OP_DB_READ",
  [110] = "OP_TEXT_UPDATE",
  [119] = "OP_BULK_CHECKSUM",
  [240] = "OP_TEXT_QUERY",
  [500] = "OP_EVENT",
  [1000] = "OP_OPEN_SESSION",
  [1001] = "OP_CLOSE_SESSION",
  [1102] = "OP_AUTH",
  [1500] = "OP_BULK_BEGIN",
  [1501] = "OP_BULK_CHUNK",
  [1502] = "OP_BULK_RELEASE",
  [1503] = "OP_BUFFER_PREPARE",
  [1504] = "OP_BUFFER_READ",
  [2000] = "REPLY_OK",
  [2001] = "REPLY_ERROR",
  [2002] = "REPLY_OK_DATA",
  [2003] = "REPLY_RETRY",
  [2004] = "REPLY_OK_EMPTY",
  [2005] = "REPLY_AUTH_REQUIRED",
  [65535] = "REPLY_UNSUPPORTED",
}
local CODE = {
  OP_DB_READ = 7,
  OP_TEXT_UPDATE = 110,
  OP_BULK_CHECKSUM = 119,
  OP_TEXT_QUERY = 240,
  OP_EVENT = 500,
  OP_OPEN_SESSION = 1000,
  OP_CLOSE_SESSION = 1001,
  OP_AUTH = 1102,
  OP_BULK_BEGIN = 1500,
  OP_BULK_CHUNK = 1501,
  OP_BULK_RELEASE = 1502,
  OP_BUFFER_PREPARE = 1503,
  OP_BUFFER_READ = 1504,
  REPLY_OK = 2000,
  REPLY_ERROR = 2001,
  REPLY_OK_DATA = 2002,
  REPLY_RETRY = 2003,
  REPLY_OK_EMPTY = 2004,
  REPLY_AUTH_REQUIRED = 2005,
  REPLY_UNSUPPORTED = 65535,
}
-- END TABLES
local OP_TEXT_UPDATE, OP_BULK_CHECKSUM, OP_TEXT_QUERY = CODE.OP_TEXT_UPDATE, CODE.OP_BULK_CHECKSUM, CODE.OP_TEXT_QUERY
local OP_EVENT, OP_AUTH, OP_BULK_BEGIN, OP_BULK_CHUNK = CODE.OP_EVENT, CODE.OP_AUTH, CODE.OP_BULK_BEGIN, CODE.OP_BULK_CHUNK
local OP_BUFFER_PREPARE, OP_BUFFER_READ = CODE.OP_BUFFER_PREPARE, CODE.OP_BUFFER_READ
local REPLY_OK = CODE.REPLY_OK

local KIND_REQUEST, KIND_REPLY, KIND_EVENT, KIND_ACK, KIND_CHUNK = 1, 2, 3, 4, 5
local KIND_NAMES = {
  [KIND_REQUEST] = "Request",
  [KIND_REPLY] = "Reply",
  [KIND_EVENT] = "Event",
  [KIND_ACK] = "Event acknowledgement",
  [KIND_CHUNK] = "Download chunk",
}

local function codeName(code)
  return CODE_NAMES[code] or ("command " .. code)
end

local f = qeltra.fields
f.kind = ProtoField.uint8("qeltra.kind", "Kind", base.DEC, KIND_NAMES)
f.code = ProtoField.uint16("qeltra.code", "Code", base.DEC, CODE_NAMES)
f.code_name = ProtoField.string("qeltra.code.name", "Code name")
f.checksum = ProtoField.uint16("qeltra.checksum", "Checksum", base.HEX)
f.checksum_calc = ProtoField.uint16("qeltra.checksum.calculated", "Calculated checksum", base.HEX)
f.checksum_status = ProtoField.uint8("qeltra.checksum.status", "Checksum status", base.DEC,
                                     { [0] = "Bad", [1] = "Good" })
f.session = ProtoField.uint16("qeltra.session", "Session", base.DEC_HEX)
f.event_value = ProtoField.uint16("qeltra.event.value", "Event value", base.DEC)
f.chunk = ProtoField.uint16("qeltra.chunk", "Chunk index", base.DEC)
f.sequence = ProtoField.uint16("qeltra.sequence", "Sequence", base.DEC)
f.length = ProtoField.uint16("qeltra.length", "Data length", base.DEC)
f.data = ProtoField.bytes("qeltra.data", "Data")
f.text = ProtoField.string("qeltra.text", "Request text")
f.update_marker = ProtoField.bytes("qeltra.update.marker", "Update marker")
f.auth = ProtoField.uint32("qeltra.auth.answer", "Authentication answer", base.HEX)
f.upload_total = ProtoField.int32("qeltra.upload.total", "Upload size", base.DEC)
f.upload_hash = ProtoField.uint32("qeltra.upload.hash", "Data hash of the upload", base.DEC)
f.bulk_total = ProtoField.int32("qeltra.bulk.total", "Total size", base.DEC)
f.bulk_chunk_size = ProtoField.int32("qeltra.bulk.chunk_size", "Chunk size", base.DEC)
f.bulk_chunks = ProtoField.uint32("qeltra.bulk.chunks", "Chunks", base.DEC)
f.prepare_flag = ProtoField.uint8("qeltra.prepare.flag", "Prepare flag", base.DEC)
f.prepare_command = ProtoField.uint16("qeltra.prepare.command", "Prepared command", base.DEC, CODE_NAMES)
f.buffer_compressed = ProtoField.uint8("qeltra.buffer.compressed", "Compressed (LZO1X)", base.DEC,
                                       { [0] = "No", [1] = "Yes" })
f.buffer_stored = ProtoField.int32("qeltra.buffer.stored_size", "Stored size", base.DEC)
f.buffer_result = ProtoField.uint32("qeltra.buffer.result_size", "Result size", base.DEC)
f.buffer_hash = ProtoField.uint32("qeltra.buffer.hash", "Data hash of the stored bytes", base.DEC)
f.block_offset = ProtoField.int32("qeltra.block.offset", "Block offset", base.DEC)
f.block_size = ProtoField.int32("qeltra.block.size", "Block size", base.DEC)
f.response_in = ProtoField.framenum("qeltra.response_in", "Response in", base.NONE, frametype.RESPONSE)
f.response_to = ProtoField.framenum("qeltra.response_to", "Response to", base.NONE, frametype.REQUEST)
f.time = ProtoField.relative_time("qeltra.time", "Response time")
f.retransmission_of = ProtoField.framenum("qeltra.retransmission_of", "Repeat of the request in")
f.ack_in = ProtoField.framenum("qeltra.ack_in", "Acknowledged in", base.NONE, frametype.RESPONSE)
f.ack_to = ProtoField.framenum("qeltra.ack_to", "Acknowledges the event in", base.NONE, frametype.REQUEST)
f.event_repeat_of = ProtoField.framenum("qeltra.event.repeat_of", "Repeat of the event in")
f.download_request = ProtoField.framenum("qeltra.download.request", "Download requested in", base.NONE,
                                         frametype.REQUEST)
f.download_begin = ProtoField.framenum("qeltra.download.begin", "Download announced in")
f.download_chunk = ProtoField.framenum("qeltra.download.chunk_in", "Chunk in")
f.download_count = ProtoField.uint32("qeltra.download.received", "Chunks received", base.DEC)
f.chunk_offset = ProtoField.uint32("qeltra.chunk.offset", "Offset in the download", base.DEC)

local e = qeltra.experts
e.bad_checksum = ProtoExpert.new("qeltra.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.WARN)
e.short = ProtoExpert.new("qeltra.short", "Shorter than a packet header", expert.group.MALFORMED,
                          expert.severity.ERROR)
e.long = ProtoExpert.new("qeltra.long", "More data than a packet may carry", expert.group.MALFORMED,
                         expert.severity.WARN)
e.payload = ProtoExpert.new("qeltra.payload.short", "Payload shorter than its layout", expert.group.MALFORMED,
                            expert.severity.WARN)
e.beyond = ProtoExpert.new("qeltra.chunk.beyond", "Chunk lies beyond the announced total", expert.group.MALFORMED,
                           expert.severity.WARN)
e.retransmission = ProtoExpert.new("qeltra.retransmission", "Request sent again", expert.group.SEQUENCE,
                                   expert.severity.NOTE)
e.no_reply = ProtoExpert.new("qeltra.no_reply", "No reply in the capture", expert.group.SEQUENCE,
                             expert.severity.NOTE)

qeltra.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "UDP port of the device (the dissector decodes both directions)")

---------------------------------------------------------------------------------------------------
-- Checksum: RFC 1071 over little-endian words with the checksum word taken as 0.

local function packetChecksum(raw)
  local sum, n = 0, #raw
  local i = 1
  while i + 1 <= n do
    if i ~= 3 then sum = sum + raw:byte(i) + 256 * raw:byte(i + 1) end
    i = i + 2
  end
  if i == n then sum = sum + raw:byte(i) end
  while sum > 0xFFFF do sum = math.floor(sum / 65536) + sum % 65536 end
  return 0xFFFF - sum
end

---------------------------------------------------------------------------------------------------
-- State built on the first pass, in frame order, and read on every later pass.

local frames = {}         -- frame number -> what the first pass learnt about it
local conversations = {}  -- "client/device" -> requests, events and downloads by sequence number

function qeltra.init()
  frames = {}
  conversations = {}
end

local function conversationOf(key)
  local c = conversations[key]
  if not c then
    c = { requests = {}, events = {}, downloads = {} }
    conversations[key] = c
  end
  return c
end

-- Learns what this packet is and links it to the ones it belongs with (first pass only).
local function learn(number, time, key, fromDevice, code, word, sequence, dataTvb, good)
  local c = conversationOf(key)
  local info = { kind = KIND_REQUEST, code = code }
  frames[number] = info
  if not good then
    -- A packet with a bad checksum is dropped by its receiver: show it, link nothing to it.
    info.kind = fromDevice and (code == OP_EVENT and KIND_EVENT or KIND_REPLY) or KIND_REQUEST
    local dl = fromDevice and code == OP_BULK_CHUNK and c.downloads[sequence]
    if dl then
      info.kind = KIND_CHUNK
      info.download = dl
    end
    return
  end
  if not fromDevice then
    local event = c.events[sequence]
    if code == REPLY_OK and event and not event.ack then
      info.kind = KIND_ACK
      info.event = event.frame
      event.ack = number
      frames[event.frame].ack = number
      return
    end
    if code >= 2000 and code <= 2005 then info.kind = KIND_REPLY return end
    local earlier = c.requests[sequence]
    if earlier and earlier.code == code and not earlier.answered then
      info.repeatOf = earlier.first
      earlier.last, earlier.time = number, time
    else
      c.requests[sequence] = { first = number, last = number, time = time, code = code }
      c.downloads[sequence] = nil  -- a sequence number used again (after 65536 requests) starts afresh
    end
    return
  end
  if code == OP_EVENT then
    info.kind = KIND_EVENT
    local earlier = c.events[sequence]
    if earlier and not earlier.ack then info.repeatOf = earlier.frame end
    if not (earlier and not earlier.ack) then c.events[sequence] = { frame = number } end
    return
  end
  local dl = c.downloads[sequence]
  if code == OP_BULK_CHUNK and dl then
    info.kind = KIND_CHUNK
    info.download = dl
    dl.chunks[#dl.chunks + 1] = number
    return
  end
  info.kind = KIND_REPLY
  local request = c.requests[sequence]
  if request then
    info.request = request.last
    info.delta = time - request.time
    if not request.answered then
      request.answered = number
      frames[request.last].reply = number
    end
    if code == OP_BULK_BEGIN and dataTvb and dataTvb:len() >= 8 then
      local total = dataTvb(0, 4):le_int()
      local size = dataTvb(4, 4):le_int()
      local count = (size > 0 and total >= 0) and math.floor((total + size - 1) / size) or 0
      dl = { request = request.last, begin = number, total = total, size = size, count = count, chunks = {} }
      c.downloads[sequence] = dl
      frames[request.last].download = dl
    end
  end
end

---------------------------------------------------------------------------------------------------
-- Payloads by kind.

local function addText(tree, tvb, offset)
  local length = tvb:len() - offset
  if length <= 0 then return nil end
  local range = tvb(offset, length)
  local text = range:stringz()
  tree:add(f.text, range, text)
  return text
end

local function need(tree, tvb, bytes)
  if tvb:len() < bytes then
    tree:add_proto_expert_info(e.payload)
    return false
  end
  return true
end

local function addBufferInfo(tree, data)
  if not need(tree, data, 13) then return "" end
  tree:add_le(f.buffer_compressed, data(0, 1))
  tree:add_le(f.buffer_stored, data(1, 4))
  tree:add_le(f.buffer_result, data(5, 4))
  tree:add_le(f.buffer_hash, data(9, 4))
  return string.format(" stored=%d result=%d%s", data(1, 4):le_int(), data(5, 4):le_uint(),
                       data(0, 1):uint() ~= 0 and " LZO" or "")
end

local function addBlockRequest(tree, data)
  if not need(tree, data, 8) then return "" end
  tree:add_le(f.block_offset, data(0, 4))
  tree:add_le(f.block_size, data(4, 4))
  return string.format(" offset=%d size=%d", data(0, 4):le_int(), data(4, 4):le_int())
end

-- Decodes the data of a request; returns a short text for the Info column.
local function requestPayload(tree, code, data)
  local length = data:len()
  if code == OP_TEXT_QUERY then
    local text = addText(tree, data, 0)
    return text and (" " .. text) or ""
  elseif code == OP_TEXT_UPDATE then
    if length >= 2 and data(0, 1):uint() == 0x99 and data(1, 1):uint() == 0x99 then
      tree:add(f.update_marker, data(0, 2))
      local text = addText(tree, data, 2)
      return text and (" " .. text) or ""
    end
  elseif code == OP_AUTH then
    if need(tree, data, 4) then tree:add_le(f.auth, data(0, 4)) end
  elseif code == OP_BULK_BEGIN then
    if need(tree, data, 4) then
      tree:add_le(f.upload_total, data(0, 4))
      return string.format(" upload of %d bytes", data(0, 4):le_int())
    end
  elseif code == OP_BULK_CHUNK then
    return string.format(" upload chunk, %d bytes", length)
  elseif code == OP_BUFFER_PREPARE then
    if need(tree, data, 3) then
      tree:add(f.prepare_flag, data(0, 1))
      tree:add_le(f.prepare_command, data(1, 2))
      local inner = data(1, 2):le_uint()
      local info = " of " .. codeName(inner)
      if inner == OP_TEXT_QUERY and length > 3 then
        local text = addText(tree, data, 3)
        if text then info = info .. " " .. text end
      end
      return info
    end
  elseif code == OP_BUFFER_READ then
    return addBlockRequest(tree, data)
  end
  return ""
end

-- Decodes the data of a reply to `requestCode` (nil when the request is not in the capture).
local function replyPayload(tree, code, requestCode, data)
  if code == OP_BULK_BEGIN and data:len() >= 8 then
    tree:add_le(f.bulk_total, data(0, 4))
    tree:add_le(f.bulk_chunk_size, data(4, 4))
    local total, size = data(0, 4):le_int(), data(4, 4):le_int()
    local count = (size > 0 and total >= 0) and math.floor((total + size - 1) / size) or 0
    tree:add(f.bulk_chunks, count):set_generated()
    return string.format(" total=%d chunk size=%d (%d chunks)", total, size, count)
  elseif code == REPLY_OK and requestCode == OP_BUFFER_PREPARE then
    return addBufferInfo(tree, data)
  elseif code == REPLY_OK and requestCode == OP_BULK_CHECKSUM then
    if need(tree, data, 4) then
      tree:add_le(f.upload_hash, data(0, 4))
      return string.format(" hash=%d", data(0, 4):le_uint())
    end
  end
  return ""
end

---------------------------------------------------------------------------------------------------
-- The dissector.

-- Dissects one packet; `fromDevice` tells the direction, `dropped` that the link's own check failed
-- (the receiver never sees the packet). Returns the number of bytes taken.
local function dissectPacket(tvb, pinfo, tree, fromDevice, key, dropped)
  local length = tvb:len()
  pinfo.cols.protocol:set("QELTRA")
  local root = tree:add(qeltra, tvb(), "QELTRA packet protocol")
  if length < HEADER_SIZE then
    root:add_proto_expert_info(e.short)
    pinfo.cols.info:set(string.format("Malformed: %d bytes, shorter than the 8-byte header", length))
    return length
  end

  local code = tvb(0, 2):le_uint()
  local checksum = tvb(2, 2):le_uint()
  local word = tvb(4, 2):le_uint()
  local sequence = tvb(6, 2):le_uint()
  local calculated = packetChecksum(tvb:raw(0, length))
  local good = calculated == checksum
  local dataLength = length - HEADER_SIZE
  local data = dataLength > 0 and tvb(HEADER_SIZE, dataLength):tvb() or nil

  if not pinfo.visited and not frames[pinfo.number] then
    learn(pinfo.number, pinfo.rel_ts, key, fromDevice, code, word, sequence, data, good and not dropped)
  end
  local info = frames[pinfo.number] or { kind = fromDevice and KIND_REPLY or KIND_REQUEST }
  local kind = info.kind

  root:add(f.kind, kind):set_generated()
  root:add_le(f.code, tvb(0, 2))
  root:add(f.code_name, tvb(0, 2), codeName(code)):set_generated()
  local checksumItem = root:add_le(f.checksum, tvb(2, 2))
  checksumItem:add(f.checksum_calc, tvb(2, 2), calculated):set_generated()
  checksumItem:add(f.checksum_status, tvb(2, 2), good and 1 or 0):set_generated()
  if not good then
    checksumItem:append_text(string.format(" [bad, should be 0x%04x]", calculated))
    checksumItem:add_proto_expert_info(e.bad_checksum,
      string.format("Bad checksum 0x%04x, calculated 0x%04x: the receiver drops this packet", checksum, calculated))
  end
  if kind == KIND_CHUNK then
    root:add_le(f.chunk, tvb(4, 2))
  elseif kind == KIND_EVENT then
    root:add_le(f.event_value, tvb(4, 2))
  else
    root:add_le(f.session, tvb(4, 2))
  end
  root:add_le(f.sequence, tvb(6, 2))
  root:add(f.length, dataLength):set_generated()
  if dataLength > MAX_DATA then root:add_proto_expert_info(e.long) end

  local summary = ""
  local payload = root
  if data then
    payload = root:add(f.data, tvb(HEADER_SIZE, dataLength))
    local requestCode = info.request and frames[info.request] and frames[info.request].code
    local ok, text = pcall(function()
      if kind == KIND_REQUEST then return requestPayload(payload, code, data) end
      if kind == KIND_REPLY then return replyPayload(payload, code, requestCode, data) end
      return ""
    end)
    if ok then summary = text or "" else payload:add_proto_expert_info(e.payload, tostring(text)) end
  end

  -- Links to the packets this one belongs with.
  local extra = ""
  if kind == KIND_REQUEST then
    if info.repeatOf then
      root:add(f.retransmission_of, info.repeatOf):set_generated()
      root:add_proto_expert_info(e.retransmission)
      extra = extra .. " [repeat]"
    end
    if info.reply then
      root:add(f.response_in, info.reply):set_generated()
    elseif good then
      root:add_proto_expert_info(e.no_reply)
    end
    local dl = info.download
    if dl then
      local group = root:add(tvb(0, 0), string.format("Download: %d bytes in %d chunks, %d in the capture",
                                                          dl.total, dl.count, #dl.chunks))
      group:add(f.download_begin, dl.begin):set_generated()
      group:add(f.download_count, #dl.chunks):set_generated()
      for i = 1, math.min(#dl.chunks, MAX_LISTED_CHUNKS) do
        group:add(f.download_chunk, dl.chunks[i]):set_generated()
      end
    end
  elseif kind == KIND_REPLY then
    if info.request then
      root:add(f.response_to, info.request):set_generated()
      local seconds = math.floor(info.delta)
      root:add(f.time, NSTime.new(seconds, math.floor((info.delta - seconds) * 1e9 + 0.5))):set_generated()
      extra = string.format(" [%.3f ms]", info.delta * 1000)
    end
  elseif kind == KIND_EVENT then
    if info.repeatOf then root:add(f.event_repeat_of, info.repeatOf):set_generated() end
    if info.ack then root:add(f.ack_in, info.ack):set_generated() end
  elseif kind == KIND_ACK then
    root:add(f.ack_to, info.event):set_generated()
  elseif kind == KIND_CHUNK then
    local dl = info.download
    root:add(f.download_request, dl.request):set_generated()
    root:add(f.download_begin, dl.begin):set_generated()
    if dl.size > 0 then
      local offset = word * dl.size
      root:add(f.chunk_offset, offset):set_generated()
      if offset + dataLength > dl.total then root:add_proto_expert_info(e.beyond) end
    end
    summary = string.format(" %d of %d", word, dl.count)
  end

  local head
  if kind == KIND_CHUNK then
    head = string.format("Chunk%s seq=%d", summary, sequence)
    summary = ""
  elseif kind == KIND_EVENT then
    head = string.format("Event value=%d seq=%d", word, sequence)
  elseif kind == KIND_ACK then
    head = string.format("Event acknowledgement seq=%d", sequence)
  else
    head = string.format("%s %s (%d) seq=%d session=%d", KIND_NAMES[kind], codeName(code), code, sequence, word)
  end
  pinfo.cols.info:set(head .. summary .. extra .. (good and "" or " [BAD CHECKSUM]"))
  root:append_text(string.format(", %s, %s, seq %d", KIND_NAMES[kind], codeName(code), sequence))
  return length
end

---------------------------------------------------------------------------------------------------
-- Serial lines: one frame per captured packet (link type USER0, 147), as the simulator writes them.
--
--   start byte (0xA7 to the device, 0xA8 from it), device id, packet length L (2, little-endian),
--   CRC-8 of those four bytes (polynomial 0x07), the packet, CRC-16/CCITT-FALSE of bytes 1 to 4+L
--   (little-endian).
-- Anything else on the line (the modem's dialogue, noise) is shown as unframed bytes.

local bxor = bit32 and bit32.bxor or (bit and bit.bxor) or load("return function(a, b) return a ~ b end")()

local function crc8(raw, first, last)
  local c = 0
  for i = first, last do
    c = bxor(c, raw:byte(i))
    for _ = 1, 8 do
      if c >= 0x80 then c = bxor((c * 2) % 256, 0x07) else c = c * 2 end
    end
  end
  return c
end

local function crc16(raw, first, last)
  local c = 0xFFFF
  for i = first, last do
    c = bxor(c, raw:byte(i) * 256)
    for _ = 1, 8 do
      if c >= 0x8000 then c = bxor((c * 2) % 65536, 0x1021) else c = c * 2 end
    end
  end
  return c
end

local serial = Proto("qeltra_serial", "QELTRA serial frame")
local sf = serial.fields
sf.start = ProtoField.uint8("qeltra_serial.start", "Start byte", base.HEX,
                            { [0xA7] = "to the device", [0xA8] = "from the device" })
sf.device = ProtoField.uint8("qeltra_serial.device_id", "Device id", base.DEC)
sf.length = ProtoField.uint16("qeltra_serial.length", "Packet length", base.DEC)
sf.header_check = ProtoField.uint8("qeltra_serial.header_check", "Header check (CRC-8)", base.HEX)
sf.header_status = ProtoField.uint8("qeltra_serial.header_check.status", "Header check status", base.DEC,
                                    { [0] = "Bad", [1] = "Good" })
sf.crc = ProtoField.uint16("qeltra_serial.crc", "Frame check (CRC-16)", base.HEX)
sf.crc_status = ProtoField.uint8("qeltra_serial.crc.status", "Frame check status", base.DEC,
                                 { [0] = "Bad", [1] = "Good" })
sf.unframed = ProtoField.bytes("qeltra_serial.unframed", "Unframed bytes")
sf.text = ProtoField.string("qeltra_serial.text", "Text")
local se = serial.experts
se.bad_header = ProtoExpert.new("qeltra_serial.header_check.bad", "Bad header check: the reader skips this frame",
                                expert.group.CHECKSUM, expert.severity.WARN)
se.bad_crc = ProtoExpert.new("qeltra_serial.crc.bad", "Bad frame check: the reader drops this frame",
                             expert.group.CHECKSUM, expert.severity.WARN)
se.cut = ProtoExpert.new("qeltra_serial.cut", "Frame length out of range or frame cut short", expert.group.MALFORMED,
                         expert.severity.WARN)
se.trailing = ProtoExpert.new("qeltra_serial.trailing", "Bytes after the frame", expert.group.MALFORMED,
                              expert.severity.NOTE)

local function printable(raw)
  return raw:find("[^\r\n\t\32-\126]") == nil
end

function serial.dissector(tvb, pinfo, tree)
  local n = tvb:len()
  if n == 0 then return 0 end
  local raw = tvb:raw(0, n)
  local start = raw:byte(1)
  local root = tree:add(serial, tvb())
  if n < 5 or (start ~= 0xA7 and start ~= 0xA8) then
    pinfo.cols.protocol:set("QELTRA serial")
    root:add(sf.unframed, tvb())
    -- The direction of bytes outside a frame is known only from the capture (as the device saw it).
    local way = ({ [0] = " from the device", [1] = " to the device" })[pinfo.p2p_dir] or ""
    if printable(raw) then
      root:add(sf.text, tvb(), raw)
      pinfo.cols.info:set("Unframed text" .. way .. ": " .. raw:gsub("\r", "\\r"):gsub("\n", "\\n"))
    else
      pinfo.cols.info:set(string.format("Unframed%s: %d bytes", way, n))
    end
    return n
  end
  local length = tvb(2, 2):le_uint()
  root:add(sf.start, tvb(0, 1))
  root:add(sf.device, tvb(1, 1))
  root:add_le(sf.length, tvb(2, 2))
  local headerItem = root:add(sf.header_check, tvb(4, 1))
  local headerGood = crc8(raw, 1, 4) == raw:byte(5)
  headerItem:add(sf.header_status, tvb(4, 1), headerGood and 1 or 0):set_generated()
  if not headerGood then headerItem:add_proto_expert_info(se.bad_header) end
  local device = tvb(1, 1):uint()
  if length < HEADER_SIZE or length > HEADER_SIZE + MAX_DATA or 5 + length + 2 > n then
    root:add_proto_expert_info(se.cut)
    pinfo.cols.protocol:set("QELTRA serial")
    pinfo.cols.info:set(string.format("Serial frame, device %d, length %d: cut or out of range", device, length))
    return n
  end
  local crcItem = root:add_le(sf.crc, tvb(5 + length, 2))
  local crcGood = crc16(raw, 2, 5 + length) == tvb(5 + length, 2):le_uint()
  crcItem:add(sf.crc_status, tvb(5 + length, 2), crcGood and 1 or 0):set_generated()
  if not crcGood then crcItem:add_proto_expert_info(se.bad_crc) end
  if 5 + length + 2 < n then root:add_proto_expert_info(se.trailing) end
  dissectPacket(tvb(5, length):tvb(), pinfo, tree, start == 0xA8, "serial device " .. device,
                not (headerGood and crcGood))
  pinfo.cols.protocol:set("QELTRA serial")
  if not (headerGood and crcGood) then pinfo.cols.info:append(" [BAD FRAME CHECK]") end
  return n
end

DissectorTable.get("wtap_encap"):add((wtap_encaps or wtap).USER0, serial)

---------------------------------------------------------------------------------------------------

local currentPort = nil

function qeltra.dissector(tvb, pinfo, tree)
  -- The device's port is the one this dissector was registered for (or chosen with Decode As).
  local devicePort = pinfo.match_uint
  if devicePort ~= pinfo.src_port and devicePort ~= pinfo.dst_port then devicePort = qeltra.prefs.port end
  local fromDevice
  if pinfo.src_port ~= pinfo.dst_port then
    fromDevice = pinfo.src_port == devicePort
  else
    local code = tvb:len() >= 2 and tvb(0, 2):le_uint() or 0
    fromDevice = code == OP_EVENT or code > REPLY_OK  -- both ends on one port: judge by the code
  end
  local client = fromDevice and (tostring(pinfo.dst) .. ":" .. pinfo.dst_port) or
                                (tostring(pinfo.src) .. ":" .. pinfo.src_port)
  local device = fromDevice and (tostring(pinfo.src) .. ":" .. pinfo.src_port) or
                                (tostring(pinfo.dst) .. ":" .. pinfo.dst_port)
  return dissectPacket(tvb, pinfo, tree, fromDevice, "udp " .. client .. " " .. device)
end

local function registerPort()
  local udp = DissectorTable.get("udp.port")
  if currentPort then udp:remove(currentPort, qeltra) end
  currentPort = qeltra.prefs.port
  if currentPort and currentPort > 0 then udp:add(currentPort, qeltra) end
end

function qeltra.prefs_changed()
  if currentPort ~= qeltra.prefs.port then registerPort() end
end

registerPort()
DissectorTable.get("udp.port"):add_for_decode_as(qeltra)
