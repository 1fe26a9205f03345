-- tools/wireshark/nss.lua - the NSS media stream in Wireshark and tshark.
--
--   tshark -X lua_script:tools/wireshark/nss.lua -r session.pcapng -Y nss
--   wireshark -X lua_script:tools/wireshark/nss.lua session.pcapng
--
-- Three transports carry a stream from the media server to the client:
--   UDP: every datagram is a 14-byte packet header and one piece of one frame.
--   Length-prefixed TCP: the same packets back to back; the header's payload length gives the
--     body that follows.
--   TCP byte stream: 12-byte stream packet headers, each followed by its payload; the data
--     packets' payloads joined in order form a run of frames (24-byte frame header, video,
--     audio, the next frame's header, ...). Marker packets (sequence 0) sit between frames.
-- The client sends 40-byte request messages (the media request, then heartbeats over UDP or
-- keep-alives over TCP every 10 seconds) and talk-back audio messages, on the same transport.
--
-- Which traffic is NSS: the port preferences (nss.udp_ports, nss.tcp_packet_ports,
-- nss.tcp_stream_ports), else two heuristics. The UDP heuristic ("nss_udp") takes datagrams
-- that are exactly one packet or one message. The TCP heuristic ("nss_tcp") takes a connection
-- whose first client bytes are a media request; the request's stream flag (byte 38) tells the
-- byte stream (1) from the length-prefixed packets (0).
--
-- Every field is little-endian. State across packets (which message is the request, the
-- sequence of the byte stream, where its frames begin) is worked out on the first, in-order
-- pass over the capture and kept for later passes: per conversation (both addresses and
-- ports), for TCP per direction and stream offset (where a PDU begins in its direction's
-- bytes), for UDP per frame number; a UDP client's heartbeats come from a socket of their own
-- (see classify_udp_request). The first pass may run without a tree (tshark -2), where
-- no field can be read: nothing here reads another protocol's fields.

local nss = Proto("nss", "NSS media stream")

local PACKET_HEADER = 14
local STREAM_HEADER = 12
local FRAME_HEADER = 24
local FRAME_LEAD = 10 -- bytes ahead of the frame header in a frame sent as packets
local SHORT_FRAME = 39 -- a packet-transport frame this short carries no lead and no header
local MAX_UDP_PAYLOAD = 1486
local MAX_PREFIXED_PAYLOAD = 1400
local MARKER_PAYLOAD_MIN = 73
local MARKER_END_WORD = 65
local MARKER_STATUS_WORD = 69
local MESSAGE_HEAD = 8
local MESSAGE_TAG = 0x0100
local REQUEST_TYPE = 0x1304
local AUDIO_TYPE = 0x1506
local REQUEST_SIZE = 40
local AUDIO_HEADER = 16
local AUDIO_MAX_PAYLOAD = 1383

local message_types = { [REQUEST_TYPE] = "Request", [AUDIO_TYPE] = "Audio" }

local f = {
  kind = ProtoField.string("nss.kind", "Kind"),
  -- Packet header (UDP, length-prefixed TCP).
  frame_id = ProtoField.uint32("nss.frame_id", "Frame id"),
  frame_length = ProtoField.uint32("nss.frame_length", "Frame length"),
  packet_index = ProtoField.uint16("nss.packet_index", "Packet index"),
  packet_count = ProtoField.uint16("nss.packet_count", "Packet count"),
  -- Both packet headers.
  payload_length = ProtoField.uint16("nss.payload_length", "Payload length"),
  payload = ProtoField.bytes("nss.payload", "Payload"),
  -- Stream packet header (TCP byte stream).
  sequence = ProtoField.uint32("nss.sequence", "Stream sequence"),
  sequence_expected = ProtoField.uint32("nss.sequence_expected", "Expected sequence"),
  frame_left = ProtoField.uint32("nss.frame_left", "Frame bytes still to come"),
  marker_end_word = ProtoField.uint32("nss.marker.end_word", "Marker end word"),
  marker_status = ProtoField.uint32("nss.marker.status", "Marker status word"),
  marker_end = ProtoField.bool("nss.marker.end", "End of stream"),
  -- Frame header, inside packet 0 of a frame or inside the byte stream's frame run.
  frame_lead = ProtoField.bytes("nss.frame.lead", "Frame lead bytes"),
  video_info1 = ProtoField.uint16("nss.frame.video_info1", "Video info 1", base.HEX),
  video_info2 = ProtoField.uint16("nss.frame.video_info2", "Video info 2", base.HEX),
  video_info3 = ProtoField.uint16("nss.frame.video_info3", "Video info 3", base.HEX),
  subsecond = ProtoField.uint16("nss.frame.subsecond", "Sub-second (ms)"),
  seconds = ProtoField.uint32("nss.frame.seconds", "Seconds"),
  frame_time = ProtoField.absolute_time("nss.frame.time", "Frame time", base.UTC),
  video_length = ProtoField.uint32("nss.frame.video_length", "Video length"),
  audio_length = ProtoField.uint16("nss.frame.audio_length", "Audio length"),
  end_flag = ProtoField.uint8("nss.frame.end_flag", "End flag"),
  frame_size = ProtoField.uint32("nss.frame.size", "Frame size (24 + video + audio)"),
  -- Messages from the client.
  msg_tag = ProtoField.uint16("nss.msg.tag", "Header tag", base.HEX),
  msg_type = ProtoField.uint16("nss.msg.type", "Message type", base.HEX, message_types),
  msg_stamp = ProtoField.uint16("nss.msg.stamp", "Stamp (ms)"),
  msg_length = ProtoField.uint16("nss.msg.length", "Message length"),
  request_text = ProtoField.stringz("nss.request.text", "Request text"),
  request_value = ProtoField.uint32("nss.request.value", "Request value"),
  stream_flag = ProtoField.uint8("nss.request.stream_flag", "Stream flag"),
  extended_flag = ProtoField.uint8("nss.request.extended_flag", "Extended flag"),
  audio_seq = ProtoField.uint16("nss.audio.seq", "Audio sequence"),
  audio_tag = ProtoField.uint8("nss.audio.tag", "Audio tag"),
  audio_rate = ProtoField.uint32("nss.audio.rate", "Audio rate (Hz)"),
  audio_info_a = ProtoField.uint8("nss.audio.info_a", "Audio info A"),
  audio_info_b = ProtoField.uint8("nss.audio.info_b", "Audio info B"),
  audio_payload_length = ProtoField.uint16("nss.audio.payload_length", "Audio payload length"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
nss.fields = field_list

local e = {
  sequence = ProtoExpert.new("nss.sequence.error", "Stream sequence out of order",
                             expert.group.SEQUENCE, expert.severity.ERROR),
  marker_status = ProtoExpert.new("nss.marker.status.error", "Marker status word is not 0",
                                  expert.group.PROTOCOL, expert.severity.ERROR),
  marker_short = ProtoExpert.new("nss.marker.short", "Marker payload shorter than 73 bytes",
                                 expert.group.MALFORMED, expert.severity.ERROR),
  marker_in_frame = ProtoExpert.new("nss.marker.in_frame", "Marker inside a frame",
                                    expert.group.PROTOCOL, expert.severity.WARN),
  payload_long = ProtoExpert.new("nss.payload_length.long", "Payload length over the limit",
                                 expert.group.MALFORMED, expert.severity.ERROR),
  index = ProtoExpert.new("nss.packet_index.range", "Packet index outside the frame",
                          expert.group.MALFORMED, expert.severity.WARN),
  truncated = ProtoExpert.new("nss.truncated", "Shorter than its header says",
                              expert.group.MALFORMED, expert.severity.ERROR),
  message = ProtoExpert.new("nss.msg.bad", "Message of an unexpected type or length",
                            expert.group.MALFORMED, expert.severity.WARN),
}
nss.experts = { e.sequence, e.marker_status, e.marker_short, e.marker_in_frame, e.payload_long,
                e.index, e.truncated, e.message }

nss.prefs.udp_ports = Pref.range("UDP ports", "", "Media server UDP ports", 65535)
nss.prefs.tcp_packet_ports = Pref.range("TCP ports, length-prefixed packets", "",
                                        "Media server TCP ports carrying length-prefixed packets",
                                        65535)
nss.prefs.tcp_stream_ports = Pref.range("TCP ports, byte stream", "",
                                        "Media server TCP ports carrying the byte stream", 65535)

-- The port type of a TCP segment (epan's PT_TCP), as pinfo.port_type gives it.
local PT_TCP = 2

-- Worked out on the first pass, reused on later ones.
local requested = {}    -- TCP conversation -> true once its media request went by
local udp_clients = {}  -- client address and server -> its sessions (classify_udp_request)
local tcp_convs = {}    -- conversation key -> { server, mode, session, up, down, run }
local results = {}      -- PDU key -> what the first pass found for that PDU

function nss.init()
  requested, udp_clients, tcp_convs, results = {}, {}, {}, {}
end

-- "5000,6000-6010" -> { [5000] = true, [6000] = true, ... }
local function port_set(text)
  local set = {}
  for part in tostring(text or ""):gmatch("[^,%s]+") do
    local lo, hi = part:match("^(%d+)%-(%d+)$")
    lo = tonumber(lo or part)
    hi = tonumber(hi) or lo
    if lo and hi then
      for p = lo, math.min(hi, 65535) do set[p] = true end
    end
  end
  return set
end

local udp_ports, packet_ports, stream_ports = {}, {}, {}

local function register_ports()
  local udp_table = DissectorTable.get("udp.port")
  local tcp_table = DissectorTable.get("tcp.port")
  udp_table:remove_all(nss)
  tcp_table:remove_all(nss)
  udp_ports = port_set(nss.prefs.udp_ports)
  packet_ports = port_set(nss.prefs.tcp_packet_ports)
  stream_ports = port_set(nss.prefs.tcp_stream_ports)
  local function add(dt, text)
    text = tostring(text or "")
    if text:match("%d") then dt:add(text, nss) end
  end
  add(udp_table, nss.prefs.udp_ports)
  add(tcp_table, nss.prefs.tcp_packet_ports)
  add(tcp_table, nss.prefs.tcp_stream_ports)
end

function nss.prefs_changed() register_ports() end

local function u16(tvb, offset) return tvb(offset, 2):le_uint() end
local function u32(tvb, offset) return tvb(offset, 4):le_uint() end

-- Little-endian words from a Lua string (1-based index of the first byte).
local function str_u16(s, i) return s:byte(i) + s:byte(i + 1) * 256 end
local function str_u32(s, i) return str_u16(s, i) + str_u16(s, i + 2) * 65536 end

local function endpoint(address, port) return tostring(address) .. ":" .. port end

-- Both ends of the packet's conversation, the same in either direction.
local function conversation_key(pinfo)
  local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
  if a > b then a, b = b, a end
  return a .. " " .. b
end

-- first: the frame's first PDU, whose text replaces the transport's.
local function set_info(pinfo, first, text)
  pinfo.cols.protocol = "NSS"
  if first then
    pinfo.cols.info:set(text)
  else
    pinfo.cols.info:append(" | " .. text)
  end
end

-- The 24-byte frame header at offset of tvb (which holds all of it).
local function add_frame_header(tree, tvb, offset, label)
  local video, audio = u32(tvb, offset + 12), u16(tvb, offset + 20)
  local seconds, sub = u32(tvb, offset + 8), u16(tvb, offset + 6)
  local t = tree:add(nss, tvb(offset, FRAME_HEADER), label)
  t:add_le(f.video_info1, tvb(offset, 2))
  t:add_le(f.video_info2, tvb(offset + 2, 2))
  t:add_le(f.video_info3, tvb(offset + 4, 2))
  t:add_le(f.subsecond, tvb(offset + 6, 2))
  t:add_le(f.seconds, tvb(offset + 8, 4))
  -- The sub-second is in milliseconds; a hostile one over 999 carries into the seconds.
  t:add(f.frame_time, tvb(offset + 6, 6),
        NSTime.new(seconds + math.floor(sub / 1000), (sub % 1000) * 1000000))
  t:add_le(f.video_length, tvb(offset + 12, 4))
  t:add_le(f.audio_length, tvb(offset + 20, 2))
  t:add_le(f.end_flag, tvb(offset + 23, 1))
  local size = FRAME_HEADER + video + audio
  t:add(f.frame_size, tvb(offset + 12, 10), size):set_generated()
  t:append_text(string.format(": %d video + %d audio bytes, %s.%03d", video, audio,
                              os.date("!%Y-%m-%d %H:%M:%S", seconds + math.floor(sub / 1000)),
                              sub % 1000))
  return size
end

-- One packet of a packet transport (a datagram, or one length-prefixed packet).
local function dissect_packet(tvb, pinfo, tree, limit, index)
  local length = tvb:len()
  local t = tree:add(nss, tvb(), "NSS packet")
  t:add(f.kind, "packet"):set_generated()
  if length < PACKET_HEADER then
    t:add_proto_expert_info(e.truncated, "Fewer than 14 bytes")
    set_info(pinfo, index, "Short packet")
    return
  end
  local frame_id, frame_length = u32(tvb, 0), u32(tvb, 4)
  local b11 = tvb(11, 1):uint()
  local packet_index = math.floor(b11 / 16) * 256 + tvb(9, 1):uint()
  local packet_count = (b11 % 16) * 256 + tvb(10, 1):uint()
  local payload_length = u16(tvb, 12)
  t:add_le(f.frame_id, tvb(0, 4))
  t:add_le(f.frame_length, tvb(4, 4))
  t:add(f.packet_index, tvb(9, 3), packet_index)
  local count_item = t:add(f.packet_count, tvb(10, 2), packet_count)
  local length_item = t:add_le(f.payload_length, tvb(12, 2))
  if packet_index >= packet_count then
    count_item:add_proto_expert_info(e.index)
  end
  if payload_length > limit then
    length_item:add_proto_expert_info(e.payload_long,
                                      string.format("Payload length over %d", limit))
  end
  local present = math.min(payload_length, length - PACKET_HEADER)
  if present < payload_length then
    length_item:add_proto_expert_info(e.truncated)
  end
  if present > 0 then t:add(f.payload, tvb(PACKET_HEADER, present)) end
  t:append_text(string.format(", frame %d packet %d/%d, %d bytes", frame_id, packet_index,
                              packet_count, payload_length))
  set_info(pinfo, index, string.format("Frame %d packet %d/%d len=%d", frame_id, packet_index,
                                       packet_count, payload_length))
  if packet_index == 0 and frame_length > SHORT_FRAME and present >= FRAME_LEAD + FRAME_HEADER then
    t:add(f.frame_lead, tvb(PACKET_HEADER, FRAME_LEAD))
    add_frame_header(t, tvb, PACKET_HEADER + FRAME_LEAD, "Frame header")
  end
end

local function looks_like_message(tvb)
  local length = tvb:len()
  if length < MESSAGE_HEAD or u16(tvb, 0) ~= MESSAGE_TAG then return false end
  local kind, size = u16(tvb, 2), u16(tvb, 6)
  if size ~= length then return false end
  if kind == REQUEST_TYPE then return size == REQUEST_SIZE end
  if kind == AUDIO_TYPE then
    return size >= AUDIO_HEADER and size <= AUDIO_HEADER + AUDIO_MAX_PAYLOAD
  end
  return false
end

local function looks_like_packet(tvb)
  local length = tvb:len()
  if length < PACKET_HEADER then return false end
  local payload_length = u16(tvb, 12)
  if payload_length == 0 or PACKET_HEADER + payload_length ~= length then return false end
  local b11 = tvb(11, 1):uint()
  local packet_index = math.floor(b11 / 16) * 256 + tvb(9, 1):uint()
  local packet_count = (b11 % 16) * 256 + tvb(10, 1):uint()
  local frame_length = u32(tvb, 4)
  return packet_index < packet_count and frame_length >= payload_length and
           frame_length <= packet_count * MAX_UDP_PAYLOAD
end

-- One client message: a request (the first of its session), heartbeat, keep-alive or audio.
-- classify: on the first pass, what a message of the request type is here ("request",
-- "heartbeat" or "keepalive"); key: the PDU's own key; index: true for the frame's first PDU.
local function dissect_message(tvb, pinfo, tree, classify, key, index)
  local length = tvb:len()
  local t = tree:add(nss, tvb(), "NSS message")
  if length < MESSAGE_HEAD then
    t:add(f.kind, "message"):set_generated()
    t:add_proto_expert_info(e.truncated, "Fewer than 8 bytes")
    set_info(pinfo, index, "Short message")
    return
  end
  local kind_code, size = u16(tvb, 2), u16(tvb, 6)
  local kind = "message"
  if kind_code == REQUEST_TYPE and size == REQUEST_SIZE and length >= REQUEST_SIZE then
    if not pinfo.visited then results[key] = classify(pinfo) end
    kind = results[key] or "request"
  elseif kind_code == AUDIO_TYPE and size >= AUDIO_HEADER and length >= size then
    kind = "audio"
  end
  t:add(f.kind, kind):set_generated()
  t:add_le(f.msg_tag, tvb(0, 2))
  t:add_le(f.msg_type, tvb(2, 2))
  t:add_le(f.msg_stamp, tvb(4, 2))
  t:add_le(f.msg_length, tvb(6, 2))
  if kind == "audio" then
    local seq = u16(tvb, 4) % 32768
    t:add(f.audio_seq, tvb(4, 2), seq)
    t:add(f.audio_tag, tvb(8, 1))
    t:add_le(f.audio_rate, tvb(9, 4))
    t:add(f.audio_info_a, tvb(13, 1))
    t:add(f.audio_info_b, tvb(14, 1))
    t:add(f.audio_payload_length, size - AUDIO_HEADER):set_generated()
    if size > AUDIO_HEADER then t:add(f.payload, tvb(AUDIO_HEADER, size - AUDIO_HEADER)) end
    t:append_text(string.format(", audio %d, %d bytes at %d Hz", seq, size - AUDIO_HEADER,
                                u32(tvb, 9)))
    set_info(pinfo, index, string.format("Audio seq=%d len=%d rate=%d", seq,
                                         size - AUDIO_HEADER, u32(tvb, 9)))
  elseif kind == "message" then
    t:add_proto_expert_info(e.message)
    set_info(pinfo, index, string.format("Message type 0x%04x len=%d", kind_code, size))
  else
    t:add(f.request_text, tvb(8, 20))
    t:add_le(f.request_value, tvb(28, 4))
    t:add(f.stream_flag, tvb(38, 1))
    t:add(f.extended_flag, tvb(39, 1))
    local text = tvb(8, 20):stringz()
    t:append_text(string.format(", %s \"%s\" value %d", kind, text, u32(tvb, 28)))
    local names = { request = "Media request", heartbeat = "Heartbeat", keepalive = "Keep-alive" }
    set_info(pinfo, index, string.format("%s text=\"%s\" value=%d", names[kind], text,
                                         u32(tvb, 28)))
  end
end

-- The byte stream's frame run, followed from one data packet to the next. need: bytes of the
-- current frame still to come; head: the bytes of a frame header cut by a packet border.
-- Returns the frame headers that end in this payload, each with the offset where it began in
-- the payload (negative when it began in an earlier packet) and its 24 bytes when cut.
local function walk_run(run, tvb, offset, length)
  local heads = {}
  local pos = 0
  while pos < length do
    if run.need > 0 then
      local take = math.min(run.need, length - pos)
      run.need = run.need - take
      pos = pos + take
    else
      local had = #run.head
      local take = math.min(FRAME_HEADER - had, length - pos)
      if had > 0 or take < FRAME_HEADER then
        run.head = run.head .. tvb:raw(offset + pos, take)
      end
      pos = pos + take
      if had + take == FRAME_HEADER then
        local head = { offset = pos - FRAME_HEADER }
        local size
        if had > 0 then
          head.bytes = run.head
          size = FRAME_HEADER + str_u32(run.head, 13) + str_u16(run.head, 21)
        else
          size = FRAME_HEADER + u32(tvb, offset + pos - FRAME_HEADER + 12) +
                   u16(tvb, offset + pos - FRAME_HEADER + 20)
        end
        heads[#heads + 1] = head
        run.need = size - FRAME_HEADER
        run.head = ""
      end
    end
  end
  return heads
end

-- One packet of the TCP byte stream.
local function dissect_stream_packet(tvb, pinfo, tree, conv, key, index)
  local length = tvb:len()
  local payload_length, sequence = u16(tvb, 2), u32(tvb, 8)
  local present = math.min(payload_length, length - STREAM_HEADER)
  local run = conv.run
  if not pinfo.visited then
    local r = { expected = run.expected }
    if sequence == 0 then
      run.expected = 1
      run.resync = false
      if run.need > 0 or #run.head > 0 then
        -- The receiver would join the marker's empty header into the unfinished frame.
        r.in_frame = true
        local zeros = ByteArray.new(string.rep("00", FRAME_HEADER)):tvb("zeros")
        walk_run(run, zeros, 0, FRAME_HEADER)
      end
    else
      -- One discontinuity is flagged once: the packet after a wrong one sets the count anew.
      if run.resync then
        r.expected = sequence
        run.resync = false
      elseif sequence ~= run.expected then
        run.resync = true
      end
      run.expected = sequence + 1
      r.heads = walk_run(run, tvb, STREAM_HEADER, present)
    end
    r.left = run.need
    results[key] = r
  end
  local r = results[key]
  local kind = sequence == 0 and "marker" or "data"
  local t = tree:add(nss, tvb(), "NSS stream packet")
  t:add(f.kind, kind):set_generated()
  local length_item = t:add_le(f.payload_length, tvb(2, 2))
  local seq_item = t:add_le(f.sequence, tvb(8, 4))
  if present < payload_length then length_item:add_proto_expert_info(e.truncated) end
  if sequence == 0 then
    t:append_text(string.format(", marker, %d bytes", payload_length))
    local text = "Marker"
    if present >= MARKER_PAYLOAD_MIN then
      local end_word = u32(tvb, STREAM_HEADER + MARKER_END_WORD)
      local status = u32(tvb, STREAM_HEADER + MARKER_STATUS_WORD)
      t:add_le(f.marker_end_word, tvb(STREAM_HEADER + MARKER_END_WORD, 4))
      local status_item = t:add_le(f.marker_status, tvb(STREAM_HEADER + MARKER_STATUS_WORD, 4))
      t:add(f.marker_end, tvb(STREAM_HEADER + MARKER_END_WORD, 4), end_word == 0)
      if status ~= 0 then status_item:add_proto_expert_info(e.marker_status) end
      text = end_word == 0 and "Marker: end of stream" or
               string.format("Marker: section end %d", end_word)
    else
      length_item:add_proto_expert_info(e.marker_short)
    end
    if r and r.in_frame then t:add_proto_expert_info(e.marker_in_frame) end
    set_info(pinfo, index, text)
  else
    if r and sequence ~= r.expected then
      t:add(f.sequence_expected, r.expected):set_generated()
      seq_item:add_proto_expert_info(e.sequence,
                                     string.format("Sequence %d where %d was due", sequence,
                                                   r.expected))
    end
    t:append_text(string.format(", seq %d, %d bytes", sequence, payload_length))
    set_info(pinfo, index, string.format("Data seq=%d len=%d", sequence, payload_length))
  end
  if present > 0 then t:add(f.payload, tvb(STREAM_HEADER, present)) end
  if r and r.heads then
    for _, head in ipairs(r.heads) do
      if head.bytes then
        local joined = ByteArray.new(head.bytes, true):tvb("Frame header (joined)")
        add_frame_header(t, joined, 0, "Frame header (begun in an earlier packet)")
      else
        add_frame_header(t, tvb, STREAM_HEADER + head.offset, "Frame header")
      end
    end
  end
  if r and r.left and r.left > 0 then
    t:add(f.frame_left, r.left):set_generated()
  end
end

-- A request over UDP, on the first pass: the first one from a client's socket (its address and
-- port) to a server (its address and port) starts a session; the client repeats it as its
-- heartbeat every 10 seconds from a socket of its own. So a request from a client socket not
-- seen yet is the heartbeat socket's first when a session of that client address and server
-- has gone at least HEARTBEAT_SOONEST seconds without one; otherwise it is another client's
-- request (two clients of one server on one host).
local HEARTBEAT_SOONEST = 9  -- the 10-second period, less the sender's timer slack
local function classify_udp_request(pinfo)
  local client_key = tostring(pinfo.src) .. " " .. endpoint(pinfo.dst, pinfo.dst_port)
  local client = udp_clients[client_key]
  if not client then
    client = { sockets = {}, sessions = {} }
    udp_clients[client_key] = client
  end
  if client.sockets[pinfo.src_port] then return "heartbeat" end
  local now = pinfo.abs_ts
  for _, session in ipairs(client.sessions) do
    if not session.heartbeat_port and now - session.requested >= HEARTBEAT_SOONEST then
      session.heartbeat_port = pinfo.src_port
      client.sockets[pinfo.src_port] = session
      return "heartbeat"
    end
  end
  local session = { requested = now }
  client.sessions[#client.sessions + 1] = session
  client.sockets[pinfo.src_port] = session
  return "request"
end

local function dissect_udp(tvb, pinfo, tree)
  local key = "udp " .. pinfo.number  -- one PDU a datagram
  if udp_ports[pinfo.dst_port] and not udp_ports[pinfo.src_port] then
    dissect_message(tvb, pinfo, tree, classify_udp_request, key, true)
  elseif udp_ports[pinfo.src_port] then
    dissect_packet(tvb, pinfo, tree, MAX_UDP_PAYLOAD, true)
  elseif looks_like_message(tvb) then
    dissect_message(tvb, pinfo, tree, classify_udp_request, key, true)
  else
    dissect_packet(tvb, pinfo, tree, MAX_UDP_PAYLOAD, true)
  end
  return tvb:len()
end

local function message_length(tvb, _, offset)
  local size = tvb(offset + 6, 2):le_uint()
  return size < MESSAGE_HEAD and MESSAGE_HEAD or size
end
local function packet_length(tvb, _, offset)
  return PACKET_HEADER + tvb(offset + 12, 2):le_uint()
end
local function stream_packet_length(tvb, _, offset)
  return STREAM_HEADER + tvb(offset + 2, 2):le_uint()
end

local function is_request_at_start(tvb)
  return tvb:len() >= REQUEST_SIZE and u16(tvb, 0) == MESSAGE_TAG and
           u16(tvb, 2) == REQUEST_TYPE and u16(tvb, 6) == REQUEST_SIZE
end

-- The conversation's state; nil when it cannot be told whose side is the server's. up and down
-- follow the client's and the server's byte streams: next, where the next PDU begins (first
-- pass); calls, where each call's bytes begin, by frame and call (see dissect_tcp).
local function tcp_conversation(tvb, pinfo)
  local id = conversation_key(pinfo)
  local conv = tcp_convs[id]
  if conv then return conv end
  local server_port, mode
  if stream_ports[pinfo.dst_port] or packet_ports[pinfo.dst_port] then
    server_port = pinfo.dst_port
  elseif stream_ports[pinfo.src_port] or packet_ports[pinfo.src_port] then
    server_port = pinfo.src_port
  end
  if server_port then
    mode = stream_ports[server_port] and "stream" or "packets"
  elseif is_request_at_start(tvb) then
    server_port = pinfo.dst_port
    mode = tvb(38, 1):uint() == 1 and "stream" or "packets"
  else
    return nil
  end
  local server = server_port == pinfo.dst_port and endpoint(pinfo.dst, pinfo.dst_port) or
                   endpoint(pinfo.src, pinfo.src_port)
  conv = { server = server, mode = mode, session = "tcp " .. id,
           up = { name = "tcp " .. id .. " up ", next = 0, calls = {} },
           down = { name = "tcp " .. id .. " down ", next = 0, calls = {} },
           run = { expected = 1, need = 0, head = "" } }
  tcp_convs[id] = conv
  return conv
end

-- Where this call's bytes begin in their direction's stream. The TCP dissector hands each call
-- bytes that begin at a PDU (dissect_tcp_pdus asks it for the rest of a cut one), so on the
-- first pass that is where the last call stopped. A frame may have two calls (a PDU joined
-- from earlier segments, then the rest of the segment): the frame number and the first bytes
-- (a PDU header, with its sequence, frame id or stamp) tell them apart on every pass. Not the
-- length: on later passes TCP leaves out the end of a segment that a later frame joins.
-- Also answers whether this is the frame's first call.
local function call_start(side, tvb, pinfo)
  local head = tvb:len() > 0 and tvb(0, math.min(tvb:len(), STREAM_HEADER)):bytes():tohex() or ""
  local where = pinfo.number .. " " .. head
  local call = side.calls[where]
  if not call and not pinfo.visited then
    call = { offset = side.next, first = side.last_frame ~= pinfo.number }
    side.calls[where] = call
    side.last_frame = pinfo.number
  end
  return call
end

local function dissect_tcp(tvb, pinfo, tree)
  local conv = tcp_conversation(tvb, pinfo)
  if not conv then return 0 end
  local to_server = endpoint(pinfo.dst, pinfo.dst_port) == conv.server
  local side = to_server and conv.up or conv.down
  local call = call_start(side, tvb, pinfo)
  if not call then return 0 end  -- bytes the first pass never saw here
  -- Each PDU's key: its direction and its offset in that direction's stream.
  local at = call.offset
  local function pdu_key(pdu)
    local key, first = side.name .. at, call.first and at == call.offset
    at = at + pdu:len()
    if not pinfo.visited then side.next = at end
    return key, first
  end
  -- Over TCP the keep-alives ride the request's connection.
  local function classify_tcp_request()
    local kind = requested[conv.session] and "keepalive" or "request"
    requested[conv.session] = true
    return kind
  end
  if to_server then
    dissect_tcp_pdus(tvb, tree, MESSAGE_HEAD, message_length, function(pdu, pi, t)
      local key, first = pdu_key(pdu)
      dissect_message(pdu, pi, t, classify_tcp_request, key, first)
      return pdu:len()
    end, true)
  elseif conv.mode == "stream" then
    dissect_tcp_pdus(tvb, tree, STREAM_HEADER, stream_packet_length, function(pdu, pi, t)
      local key, first = pdu_key(pdu)
      dissect_stream_packet(pdu, pi, t, conv, key, first)
      return pdu:len()
    end, true)
  else
    dissect_tcp_pdus(tvb, tree, PACKET_HEADER, packet_length, function(pdu, pi, t)
      local _, first = pdu_key(pdu)
      dissect_packet(pdu, pi, t, MAX_PREFIXED_PAYLOAD, first)
      return pdu:len()
    end, true)
  end
  return tvb:len()
end

-- The port preferences' entry: TCP or UDP by the packet's own port type (no field is read,
-- so that it holds on a first pass without a tree).
function nss.dissector(tvb, pinfo, tree)
  if pinfo.port_type == PT_TCP then return dissect_tcp(tvb, pinfo, tree) end
  return dissect_udp(tvb, pinfo, tree)
end

nss:register_heuristic("udp", function(tvb, pinfo, tree)
  if not (looks_like_message(tvb) or looks_like_packet(tvb)) then return false end
  dissect_udp(tvb, pinfo, tree)
  return true
end)

nss:register_heuristic("tcp", function(tvb, pinfo, tree)
  if not is_request_at_start(tvb) then return false end
  pinfo.conversation = nss
  dissect_tcp(tvb, pinfo, tree)
  return true
end)

register_ports()
