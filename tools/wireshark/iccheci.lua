-- iccheci.lua: a Wireshark dissector for the captures of icctool --pcap and
-- iccsim --pcap (pcapng on LINKTYPE_USER0, 147): the tools' pseudo-header,
-- the ICC message header and every command's request and response fields,
-- and the end-of-POST message. See docs/recording.md.
--
--   tshark -X lua_script:iccheci.lua -r session.pcapng
--   or copy this file into Wireshark's personal Lua plugins folder; the
--   Debian package installs it into the global one, so that Wireshark loads
--   it by itself.
--
-- Damaged messages are reported as expert info, never as a Lua error.

-- Loaded twice (the installed plugin, and a copy given with -X lua_script:),
-- the copy loaded first decodes and the other steps aside.
local registered, iccheci = pcall(Proto, "iccheci", "iccheci ICC over HECI")
if not registered then return end

local PSEUDO = 12
local HEADER = 20

-- ---- Value names -------------------------------------------------------------

local direction_names = { [0] = "request", [1] = "response" }
local channel_names = { [0] = "stub pipe", [1] = "HECI device" }

local command_names = {
    [2] = "IccCmdLockIccRegisters",
    [3] = "IccCmdSetClockEnables",
    [4] = "IccCmdGetProfile",
    [5] = "IccCmdSetProfile",
    [6] = "IccCmdGetClockCapabilities",
    [7] = "IccCmdGetClockRangeDefinitionRecord",
    [8] = "IccCmdGetRecord",
    [9] = "IccCmdReadRegisters",
    [10] = "IccCmdWriteRegisters",
    [11] = "IccCmdWriteUobRecord",
    [12] = "IccCmdGetClockEnablesMask",
    [13] = "IccCmdGetDebugData",
}

-- The icctool command of each code (the lock list by its action).
local tool_names = {
    [3] = "set-clock-enables",
    [4] = "get-profile",
    [5] = "set-profile",
    [6] = "get-clock-capabilities",
    [7] = "get-clock-range",
    [8] = "get-record",
    [9] = "read-registers",
    [10] = "write-registers",
    [11] = "write-uob-record",
    [12] = "get-clock-enables-mask",
    [13] = "get-debug-data",
}

local lib_status_names = {
    [0x00000000] = "IccLibSuccess",
    [0x20000000] = "IccLibError",
    [0x20000001] = "IccLibPipeOpenError",
    [0x20000002] = "IccLibPipeWaitError",
    [0x20000003] = "IccLibResponseMismatch",
    [0x20000004] = "IccLibInvalidResponseSize",
    [0x20000005] = "IccLibReceiveError",
    [0x20000006] = "IccLibSendError",
    [0x20000007] = "IccLibBufferTooSmall",
    [0x20000008] = "IccLibNullParameter",
}

local lock_action_names = { [0] = "set", [1] = "get" }
local query_names = { [0] = "mask", [1] = "enables" }
local read_option_names = { [0] = "current values", [1] = "reset values" }

-- ---- Fields --------------------------------------------------------------------

local f = {
    version = ProtoField.uint8("iccheci.version", "Pseudo-header version"),
    direction = ProtoField.uint8("iccheci.direction", "Direction", base.DEC, direction_names),
    channel = ProtoField.uint8("iccheci.channel", "Channel", base.DEC, channel_names),
    flags = ProtoField.uint8("iccheci.flags", "Flags", base.HEX),
    no_response = ProtoField.bool("iccheci.flags.no_response", "No response followed", 8,
        nil, 0x01),
    lib_status = ProtoField.uint32("iccheci.lib_status", "Library status", base.HEX,
        lib_status_names),
    duration = ProtoField.uint32("iccheci.duration_us", "Exchange duration (us)"),

    api_version = ProtoField.uint32("iccheci.api_version", "ApiVersion", base.HEX),
    command = ProtoField.uint32("iccheci.command", "IccCommand", base.DEC, command_names),
    icc_status = ProtoField.uint32("iccheci.icc_status", "IccStatus", base.HEX_DEC),
    buffer_length = ProtoField.uint32("iccheci.buffer_length", "BufferLength"),
    reserved = ProtoField.uint32("iccheci.reserved", "Reserved", base.HEX),

    response_in = ProtoField.framenum("iccheci.response_in", "Response in", base.NONE,
        frametype.RESPONSE),
    request_in = ProtoField.framenum("iccheci.request_in", "Request in", base.NONE,
        frametype.REQUEST),
    time = ProtoField.relative_time("iccheci.time", "Time since request"),

    -- profile
    profile_byte = ProtoField.uint8("iccheci.profile_byte", "profileByte", base.HEX_DEC),
    profile = ProtoField.uint8("iccheci.profile", "profile", base.DEC, nil, 0x0F),
    profile_flag = ProtoField.uint8("iccheci.profile_flag", "profileFlag", base.DEC, nil, 0x80),
    profile_nibble = ProtoField.uint8("iccheci.profile_nibble", "profileNibble", base.DEC, nil,
        0x0F),
    -- clock enables
    enables_word1 = ProtoField.uint32("iccheci.enables_word1", "enablesWord1", base.HEX),
    enables_word2 = ProtoField.uint32("iccheci.enables_word2", "enablesWord2", base.HEX),
    enables_flags = ProtoField.uint32("iccheci.enables_flags", "Flags word (bit 0: no response)",
        base.HEX),
    query_byte = ProtoField.uint8("iccheci.query_byte", "queryByte", base.DEC, query_names),
    mask_word1 = ProtoField.uint32("iccheci.mask_word1", "maskWord1", base.HEX),
    mask_word2 = ProtoField.uint32("iccheci.mask_word2", "maskWord2", base.HEX),
    -- register lock list
    lock_action = ProtoField.uint8("iccheci.lock_action", "LockAction", base.DEC,
        lock_action_names),
    lock_flags = ProtoField.uint8("iccheci.lock_flags", "LockFlags", base.HEX),
    lock_head = ProtoField.uint32("iccheci.lock_head", "Lock list head word", base.HEX),
    lock_count = ProtoField.uint32("iccheci.lock_count", "Count", base.DEC, nil, 0x0000FFFF),
    lock_high = ProtoField.uint32("iccheci.lock_high", "Bits 16-31", base.HEX, nil, 0xFFFF0000),
    lock_entry = ProtoField.uint32("iccheci.lock_entry", "Entry", base.HEX),
    -- clock capabilities
    capability_low = ProtoField.uint16("iccheci.capability_pair_low",
        "capabilityPair bits 0-15", base.HEX),
    capability_high = ProtoField.uint16("iccheci.capability_pair_high",
        "capabilityPair bits 16-31", base.HEX),
    capability_bits = ProtoField.uint8("iccheci.capability_bits", "capabilityBits", base.DEC,
        nil, 0x03),
    capability_word = ProtoField.uint32("iccheci.capability_word", "capabilityWord", base.HEX),
    -- selectors, records and blocks
    first_selector = ProtoField.uint8("iccheci.first_selector", "firstSelector"),
    second_selector = ProtoField.uint8("iccheci.second_selector", "secondSelector"),
    range_record = ProtoField.bytes("iccheci.range_record", "rangeDefinitionRecord"),
    block_word = ProtoField.uint32("iccheci.block_word", "Leading word", base.HEX),
    block_length = ProtoField.uint32("iccheci.block_length", "BlockLength", base.DEC, nil,
        0x000007FF),
    block_high = ProtoField.uint32("iccheci.block_high", "Bits 11-31", base.HEX, nil, 0xFFFFF800),
    record = ProtoField.bytes("iccheci.record", "record"),
    register_block = ProtoField.bytes("iccheci.register_block", "registerBlock"),
    read_option = ProtoField.uint8("iccheci.read_option", "readOption", base.DEC,
        read_option_names),
    no_response_byte = ProtoField.uint8("iccheci.no_response_byte", "noResponse (low byte)"),
    register_address = ProtoField.uint32("iccheci.register_address", "Address", base.HEX),
    register_value = ProtoField.uint32("iccheci.register_value", "Value", base.HEX),
    write_result = ProtoField.uint16("iccheci.write_result", "writeResult"),
    debug_data = ProtoField.bytes("iccheci.debug_data", "debugData"),
    -- end of POST
    eop_byte0 = ProtoField.uint8("iccheci.eop_byte0", "Byte 0", base.HEX),
    eop_command = ProtoField.uint8("iccheci.eop_command", "Byte 1 (0x0C; 0x8C in the answer)",
        base.HEX),
    eop_byte2 = ProtoField.uint8("iccheci.eop_byte2", "Byte 2", base.HEX),
    eop_result = ProtoField.uint8("iccheci.eop_result", "endOfPostResult"),
    eop_rest = ProtoField.bytes("iccheci.eop_rest", "Bytes 4-7"),

    unused = ProtoField.bytes("iccheci.unused", "Not read"),
    trailing = ProtoField.bytes("iccheci.trailing", "Trailing bytes"),
}

local fields = {}
for _, v in pairs(f) do fields[#fields + 1] = v end
iccheci.fields = fields

local e = {
    short_pseudo = ProtoExpert.new("iccheci.short_pseudo_header",
        "Shorter than the tools' pseudo-header", expert.group.MALFORMED, expert.severity.ERROR),
    bad_pseudo = ProtoExpert.new("iccheci.bad_pseudo_header",
        "Pseudo-header of an unknown version, direction or channel", expert.group.MALFORMED,
        expert.severity.ERROR),
    short_header = ProtoExpert.new("iccheci.short_header",
        "Message shorter than the 20-byte ICC header", expert.group.MALFORMED,
        expert.severity.ERROR),
    short_body = ProtoExpert.new("iccheci.short_body",
        "Message shorter than its command's fields", expert.group.MALFORMED,
        expert.severity.ERROR),
    buffer_length = ProtoExpert.new("iccheci.buffer_length_mismatch",
        "BufferLength disagrees with the bytes after the header", expert.group.PROTOCOL,
        expert.severity.WARN),
    block_length = ProtoExpert.new("iccheci.block_length_mismatch",
        "BlockLength disagrees with the bytes of the message", expert.group.PROTOCOL,
        expert.severity.WARN),
    mismatch = ProtoExpert.new("iccheci.command_mismatch",
        "Response for another command than its request's", expert.group.SEQUENCE,
        expert.severity.WARN),
    unknown = ProtoExpert.new("iccheci.unknown_command", "Unknown IccCommand",
        expert.group.UNDECODED, expert.severity.WARN),
    trailing = ProtoExpert.new("iccheci.trailing_bytes", "Trailing bytes after the fields",
        expert.group.PROTOCOL, expert.severity.WARN),
    orphan = ProtoExpert.new("iccheci.no_request", "Response without a request before it",
        expert.group.SEQUENCE, expert.severity.WARN),
    no_response = ProtoExpert.new("iccheci.no_response", "No response to this request",
        expert.group.SEQUENCE, expert.severity.NOTE),
    lib_failure = ProtoExpert.new("iccheci.lib_failure", "The library reported a failure",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    refused = ProtoExpert.new("iccheci.refused", "The firmware refused (IccStatus not 0)",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    cut = ProtoExpert.new("iccheci.cut_short", "Packet cut short: fewer bytes captured than sent",
        expert.group.MALFORMED, expert.severity.ERROR),
    internal = ProtoExpert.new("iccheci.not_decoded", "Could not decode this message",
        expert.group.UNDECODED, expert.severity.ERROR),
}
local experts = {}
for _, v in pairs(e) do experts[#experts + 1] = v end
iccheci.experts = experts

-- ---- Exchanges -----------------------------------------------------------------
-- Filled on the first pass, in frame order: which request a response answers.

local open_request   -- key (interface, channel) -> frame number of the request awaiting an answer
local requests       -- frame number -> { code, eop, action, info, time, response }
local response_of    -- frame number of a response -> frame number of its request

local function reset()
    open_request, requests, response_of = {}, {}, {}
end
reset()
function iccheci.init() reset() end

local interface_id = Field.new("frame.interface_id")

-- ---- Helpers -------------------------------------------------------------------

local function u8(tvb, off) return tvb(off, 1):uint() end
local function u32(tvb, off) return tvb(off, 4):le_uint() end

local function hex32(v) return string.format("0x%08x", v) end

-- "1 entry", "2 entries".
local function count_of(n, one, many) return n .. " " .. (n == 1 and one or many) end

-- The message of a packet: the bytes after the pseudo-header.
local Msg = {}
Msg.__index = Msg

local function message(tvb, tree)
    return setmetatable({ tvb = tvb, n = tvb:len(), tree = tree }, Msg)
end

function Msg:has(off, len) return off + len <= self.n end

-- Adds a little-endian field if its bytes are there; true if added.
function Msg:add(field, off, len, tree)
    if not self:has(off, len) then return false end
    local t = tree or self.tree
    if len == 1 then
        return t:add(field, self.tvb(off, 1))
    end
    return t:add_le(field, self.tvb(off, len))
end

-- Adds the bytes off..off+len (the rest when len is nil).
function Msg:bytes(field, off, len, tree)
    len = len or (self.n - off)
    if len <= 0 or not self:has(off, len) then return nil end
    return (tree or self.tree):add(field, self.tvb(off, len))
end

-- A length-prefixed block at off; returns its BlockLength (or nil).
function Msg:block(off, name, bytes_field, pairs_of_registers)
    if not self:has(off, 4) then return nil end
    local word = u32(self.tvb, off)
    local bl = bit.band(word, 0x7FF)
    local avail = self.n - off
    local shown = math.min(bl, avail)
    if shown < 4 then shown = math.min(4, avail) end
    local sub = self.tree:add(self.tvb(off, shown), string.format("%s, BlockLength %d", name, bl))
    local w = sub:add_le(f.block_word, self.tvb(off, 4))
    w:add_le(f.block_length, self.tvb(off, 4))
    w:add_le(f.block_high, self.tvb(off, 4))
    if bl > avail then
        sub:add_proto_expert_info(e.block_length, string.format(
            "BlockLength %d, but %d bytes are left", bl, avail))
    end
    if bytes_field and shown > 4 then sub:add(bytes_field, self.tvb(off, shown)) end
    if pairs_of_registers then
        local p = off + 4
        while p + 8 <= off + shown do
            local r = sub:add(self.tvb(p, 8), string.format("Register %s = %s",
                hex32(u32(self.tvb, p)), hex32(u32(self.tvb, p + 4))))
            r:add_le(f.register_address, self.tvb(p, 4))
            r:add_le(f.register_value, self.tvb(p + 4, 4))
            p = p + 8
        end
    end
    return bl, shown
end

-- ---- Requests ------------------------------------------------------------------
-- Each returns the end of its fields and the text that follows the command's
-- name in the info column.

local req = {}

req[4] = function(m) return HEADER, "" end
req[6] = req[4]
req[13] = req[4]

req[5] = function(m)
    if not m:add(f.profile, 20, 1) then return nil end
    return 24, " " .. bit.band(u8(m.tvb, 20), 0x0F)
end

req[3] = function(m)
    if not (m:add(f.enables_word1, 20, 4) and m:add(f.enables_word2, 24, 4)
            and m:add(f.enables_flags, 28, 4)) then return nil end
    local nr = bit.band(u32(m.tvb, 28), 1) == 1 and " (no response)" or ""
    return 32, " " .. hex32(u32(m.tvb, 20)) .. " " .. hex32(u32(m.tvb, 24)) .. nr
end

req[12] = function(m)
    if not m:add(f.query_byte, 20, 1) then return nil end
    return 24, " query " .. u8(m.tvb, 20)
end

req[2] = function(m)
    if not (m:add(f.lock_action, 20, 1) and m:add(f.lock_flags, 21, 1)) then return nil end
    m:bytes(f.unused, 22, 2)
    if u8(m.tvb, 20) ~= 0 then return 24, "" end
    if not m:has(24, 4) then return nil end
    local head = u32(m.tvb, 24)
    local count = bit.band(head, 0xFFFF)
    local sub = m.tree:add(m.tvb(24, math.min(4 + 4 * count, m.n - 24)),
        string.format("Lock list, %d entries", count))
    local h = sub:add_le(f.lock_head, m.tvb(24, 4))
    h:add_le(f.lock_count, m.tvb(24, 4))
    h:add_le(f.lock_high, m.tvb(24, 4))
    for i = 0, count - 1 do
        if not m:add(f.lock_entry, 28 + 4 * i, 4, sub) then return nil end
    end
    local nr = bit.band(u8(m.tvb, 21), 1) == 1 and " (no response)" or ""
    return 28 + 4 * count, " " .. count_of(count, "entry", "entries") .. nr
end

local function selectors(m)
    if not (m:add(f.first_selector, 20, 1) and m:add(f.second_selector, 21, 1)) then
        return nil
    end
    m:bytes(f.unused, 22, 2)
    return 24, " " .. u8(m.tvb, 20) .. " " .. u8(m.tvb, 21)
end
req[7] = selectors
req[8] = selectors

req[11] = function(m)
    if not m:has(24, 4) then return nil end
    m:bytes(f.unused, 20, 4)
    local bl, shown = m:block(24, "record", f.record)
    return 24 + shown, " (" .. bl .. " bytes)"
end

req[9] = function(m)
    if not m:add(f.read_option, 20, 1) then return nil end
    m:bytes(f.unused, 21, 3)
    if not m:has(24, 4) then return nil end
    local bl, shown = m:block(24, "registerBlock", nil, true)
    local regs = math.floor(math.max(bl - 4, 0) / 8)
    return 24 + shown, " " .. count_of(regs, "register", "registers")
end

req[10] = function(m)
    if not m:has(24, 4) then return nil end
    m:bytes(f.unused, 20, 2)
    m:add(f.no_response_byte, 22, 1)
    m:bytes(f.unused, 23, 1)
    local bl, shown = m:block(24, "registerBlock", nil, true)
    local regs = math.floor(math.max(bl - 4, 0) / 8)
    local nr = bit.band(u8(m.tvb, 22), 1) == 1 and " (no response)" or ""
    return 24 + shown, " " .. count_of(regs, "register", "registers") .. nr
end

-- ---- Responses -----------------------------------------------------------------
-- Each takes the message and the request's record; returns the end of its
-- fields and the summary after the arrow.

local resp = {}

resp[4] = function(m)
    if not (m:add(f.profile_byte, 20, 1) and m:add(f.profile, 21, 1)
            and m:add(f.profile_flag, 21, 1) and m:add(f.profile_nibble, 22, 1)) then
        return nil
    end
    m:bytes(f.unused, 23, 1)
    return 24, "profile " .. bit.band(u8(m.tvb, 21), 0x0F)
end

local function header_only(m) return HEADER, "done" end
resp[5] = header_only
resp[3] = header_only

resp[12] = function(m)
    if not (m:add(f.mask_word1, 20, 4) and m:add(f.mask_word2, 24, 4)) then return nil end
    return 28, hex32(u32(m.tvb, 20)) .. " " .. hex32(u32(m.tvb, 24))
end

local function lock_list_response(m, r)
    if r and r.action == 0 then
        m:bytes(f.unused, 20, 4)
        return math.min(m.n, 24), "done"
    end
    m:bytes(f.unused, 20, 4)
    if not m:has(24, 4) then return nil end
    local count = bit.band(u32(m.tvb, 24), 0xFFFF)
    local sub = m.tree:add(m.tvb(24, math.min(4 + 4 * count, m.n - 24)),
        string.format("Lock list, %d entries", count))
    local h = sub:add_le(f.lock_head, m.tvb(24, 4))
    h:add_le(f.lock_count, m.tvb(24, 4))
    h:add_le(f.lock_high, m.tvb(24, 4))
    for i = 0, count - 1 do
        if not m:add(f.lock_entry, 28 + 4 * i, 4, sub) then return nil end
    end
    return 28 + 4 * count, count_of(count, "entry", "entries")
end
resp[2] = lock_list_response

resp[6] = function(m)
    if not (m:add(f.capability_low, 20, 2) and m:add(f.capability_high, 22, 2)
            and m:add(f.capability_bits, 24, 1) and m:add(f.capability_word, 28, 4)) then
        return nil
    end
    m:bytes(f.unused, 25, 3)
    return 32, string.format("pair 0x%04x 0x%04x, bits %d, word %s", m.tvb(20, 2):le_uint(),
        m.tvb(22, 2):le_uint(), bit.band(u8(m.tvb, 24), 3), hex32(u32(m.tvb, 28)))
end

resp[7] = function(m)
    if not m:bytes(f.range_record, 20, 64) then return nil end
    return 84, "record of 64 bytes"
end

resp[8] = function(m)
    if m.n == HEADER then return HEADER, "no record" end
    local bl, shown = m:block(20, "record", f.record)
    if not bl then return nil end
    return 20 + shown, "record of " .. bl .. " bytes"
end

local function write_result(m)
    if not m:add(f.write_result, 20, 2) then return nil end
    m:bytes(f.unused, 22, 2)
    return 24, "result " .. m.tvb(20, 2):le_uint()
end
resp[10] = write_result
resp[11] = write_result

resp[9] = function(m)
    m:bytes(f.unused, 20, 4)
    local bl, shown = m:block(24, "registerBlock", nil, true)
    if not bl then return nil end
    return 24 + shown, count_of(math.floor(math.max(bl - 4, 0) / 8), "register", "registers")
end

resp[13] = function(m)
    if not m:bytes(f.debug_data, 20, 16) then return nil end
    m:bytes(f.unused, 36, 20)
    return math.min(m.n, 56), "debug data " .. tostring(m.tvb(20, 16):bytes()):lower()
end

-- ---- The message -----------------------------------------------------------------

local function tool_name(code, action)
    if code == 2 then return action == 1 and "get-lock-list" or "set-lock-list" end
    return tool_names[code] or ("IccCommand " .. code)
end

local function is_end_of_post(tvb, direction)
    if direction == 0 then
        return tvb:len() == 4 and u8(tvb, 0) == 0xFF and u8(tvb, 1) == 0x0C
    end
    return tvb:len() < HEADER and tvb:len() >= 2 and bit.band(u8(tvb, 1), 0x7F) == 0x0C
end

local function end_of_post(m, direction)
    m:add(f.eop_byte0, 0, 1)
    m:add(f.eop_command, 1, 1)
    m:add(f.eop_byte2, 2, 1)
    if direction == 0 then
        if m.n > 4 then return 4, "" end
        if m.n < 4 then return nil end
        return 4, ""
    end
    if not m:add(f.eop_result, 3, 1) then return nil end
    m:bytes(f.eop_rest, 4, math.min(4, m.n - 4))
    if u8(m.tvb, 1) ~= 0x8C then
        m.tree:add_proto_expert_info(e.mismatch, string.format(
            "Byte 1 is 0x%02x, not 0x8C: not the answer to end of POST", u8(m.tvb, 1)))
    end
    return 8, "result " .. u8(m.tvb, 3)
end

local function dissect_message(tvb, pinfo, tree, ph, key)
    local m = message(tvb, tree)
    local number = pinfo.number
    local r = nil   -- the request's record (for a response: the one it answers)
    if ph.direction == 1 then
        if not pinfo.visited then
            local q = open_request[key]
            if q then
                response_of[number] = q
                requests[q].response = number
                open_request[key] = nil
            end
        end
        local q = response_of[number]
        r = q and requests[q]
        if r then
            local it = tree:add(f.request_in, q)
            it:set_generated()
            local d = pinfo.rel_ts - r.time
            if d < 0 then d = 0 end
            local secs = math.floor(d)
            local dt = tree:add(f.time, NSTime.new(secs, math.floor((d - secs) * 1e9 + 0.5)))
            dt:set_generated()
        else
            tree:add_proto_expert_info(e.orphan)
        end
    end

    -- End of POST, on its own terms.
    local eop = (r and r.eop) or (not r and is_end_of_post(tvb, ph.direction))
    if eop then
        local sub = tree:add(tvb(), "End of POST " .. direction_names[ph.direction])
        m.tree = sub
        local stop, text = end_of_post(m, ph.direction)
        if not stop then
            sub:add_proto_expert_info(e.short_body, string.format(
                "%d bytes; end of POST takes %d", m.n, ph.direction == 0 and 4 or 8))
            stop = m.n
            text = "(cut short)"
        elseif stop < m.n then
            m:bytes(f.trailing, stop, m.n - stop, sub)
            sub:add_proto_expert_info(e.trailing, string.format("%d bytes after the end-of-POST %s",
                m.n - stop, direction_names[ph.direction]))
        end
        return { code = nil, eop = true, name = "end-of-post", text = text }
    end

    if m.n < HEADER then
        tree:add_proto_expert_info(e.short_header, string.format("%d bytes, the header takes 20",
            m.n))
        if m.n > 0 then tree:add(f.unused, tvb()) end
        return { code = nil, name = r and r.name or "message", text = "(shorter than its header)" }
    end

    local hdr = tree:add(tvb(0, HEADER), "ICC message header")
    hdr:add_le(f.api_version, tvb(0, 4))
    local ci = hdr:add_le(f.command, tvb(4, 4))
    local si = hdr:add_le(f.icc_status, tvb(8, 4))
    local bi = hdr:add_le(f.buffer_length, tvb(12, 4))
    hdr:add_le(f.reserved, tvb(16, 4))
    local code = u32(tvb, 4)
    local status = u32(tvb, 8)
    if u32(tvb, 12) ~= m.n - HEADER then
        bi:add_proto_expert_info(e.buffer_length, string.format(
            "BufferLength %d, but %d bytes follow the header", u32(tvb, 12), m.n - HEADER))
    end
    local action = (m.n > HEADER) and u8(tvb, 20) or nil
    if r and r.code and code ~= r.code then
        ci:add_proto_expert_info(e.mismatch, string.format(
            "IccCommand %d, but the request was for %d", code, r.code))
    end
    -- A response is read as an answer to its request's command.
    local as = (r and r.code) or code
    if ph.direction == 1 and r then action = r.action end
    local name = tool_name(as, action)
    local body = tree:add(tvb(HEADER), name .. " " .. direction_names[ph.direction])
    m.tree = body
    local stop, text
    if ph.direction == 0 then
        local fn = req[code]
        if not fn then
            ci:add_proto_expert_info(e.unknown, string.format("IccCommand %d", code))
            stop, text = HEADER, ""
            if m.n > HEADER then m:bytes(f.unused, HEADER) end
            stop = m.n
        else
            stop, text = fn(m)
        end
    else
        if status ~= 0 then
            si:add_proto_expert_info(e.refused, string.format("IccStatus %d", status))
            -- Refusals of these commands still carry their fields.
            local fn = (as == 2 or as == 10 or as == 11) and resp[as] or nil
            if fn and m.n > HEADER then
                stop = fn(m, r)
            else
                stop = m.n
                if m.n > HEADER then m:bytes(f.unused, HEADER) end
            end
            text = string.format("refused (IccStatus %d)", status)
        else
            local fn = resp[as]
            if not fn then
                ci:add_proto_expert_info(e.unknown, string.format("IccCommand %d", as))
                if m.n > HEADER then m:bytes(f.unused, HEADER) end
                stop, text = m.n, "answer"
            else
                stop, text = fn(m, r)
            end
        end
    end
    if not stop then
        body:add_proto_expert_info(e.short_body, string.format("%d bytes: too few for %s", m.n,
            name))
        stop, text = m.n, "(cut short)"
    elseif stop < m.n then
        m:bytes(f.trailing, stop, m.n - stop, body)
        body:add_proto_expert_info(e.trailing, string.format("%d bytes after the fields of %s",
            m.n - stop, name))
    end
    return { code = code, action = action, name = name, text = text, status = status }
end

-- ---- The dissector ---------------------------------------------------------------

local function dissect(tvb, pinfo, tree)
    pinfo.cols.protocol = "ICCHECI"
    local root = tree:add(iccheci, tvb())
    if tvb:captured_len() < tvb:reported_len() then
        root:add_proto_expert_info(e.cut)
    end
    if tvb:len() < PSEUDO then
        root:add_proto_expert_info(e.short_pseudo, string.format(
            "%d bytes, the pseudo-header takes %d", tvb:len(), PSEUDO))
        pinfo.cols.info = "(shorter than the pseudo-header)"
        return
    end
    local ph = {
        version = u8(tvb, 0), direction = u8(tvb, 1), channel = u8(tvb, 2), flags = u8(tvb, 3),
        lib_status = u32(tvb, 4), duration = u32(tvb, 8),
    }
    local phi = root:add(tvb(0, PSEUDO), "Pseudo-header")
    phi:add(f.version, tvb(0, 1))
    phi:add(f.direction, tvb(1, 1))
    phi:add(f.channel, tvb(2, 1))
    local fl = phi:add(f.flags, tvb(3, 1))
    fl:add(f.no_response, tvb(3, 1))
    local ls = phi:add_le(f.lib_status, tvb(4, 4))
    phi:add_le(f.duration, tvb(8, 4))
    if ph.version ~= 1 or ph.direction > 1 or ph.channel > 1 then
        phi:add_proto_expert_info(e.bad_pseudo)
        pinfo.cols.info = "(unknown pseudo-header)"
        return
    end
    local ends = ph.direction == 1 or bit.band(ph.flags, 1) == 1
    if ends and ph.lib_status ~= 0 then
        ls:add_proto_expert_info(e.lib_failure, lib_status_names[ph.lib_status] or
            hex32(ph.lib_status))
    end

    local itf = interface_id()
    local key = tostring(itf and itf.value or 0) .. "/" .. ph.channel
    local number = pinfo.number
    local mtvb
    if tvb:len() == PSEUDO then
        mtvb = ByteArray.new():tvb("Empty message")
    else
        mtvb = tvb(PSEUDO):tvb()
    end
    local mtree = root:add(mtvb(), string.format("%s, %d bytes",
        direction_names[ph.direction] == "request" and "Request" or "Response", mtvb:len()))

    local ok, d = pcall(dissect_message, mtvb, pinfo, mtree, ph, key)
    if not ok then
        mtree:add_proto_expert_info(e.internal, tostring(d))
        pinfo.cols.info = "(not decoded)"
        return
    end

    local lib = ""
    if ends and ph.lib_status ~= 0 then
        lib = " [" .. (lib_status_names[ph.lib_status] or hex32(ph.lib_status)) .. "]"
    end
    if ph.direction == 0 then
        if not pinfo.visited then
            requests[number] = {
                code = d.code, eop = d.eop, action = d.action, time = pinfo.rel_ts,
                info = d.name .. (d.text or ""), name = d.name,
            }
            if bit.band(ph.flags, 1) == 1 then
                open_request[key] = nil
            else
                open_request[key] = number
            end
        end
        local rq = requests[number]
        if rq and rq.response then
            local it = root:add(f.response_in, rq.response)
            it:set_generated()
        end
        if bit.band(ph.flags, 1) == 1 then
            root:add_proto_expert_info(e.no_response)
            pinfo.cols.info = d.name .. (d.text or "") .. " → no response" .. lib
        else
            pinfo.cols.info = d.name .. (d.text or "")
        end
    else
        local q = response_of[number]
        local head = q and requests[q] and requests[q].info or d.name
        pinfo.cols.info = head .. " → " .. (d.text or "answer") .. lib
    end
end

function iccheci.dissector(tvb, pinfo, tree)
    local ok, err = pcall(dissect, tvb, pinfo, tree)
    if not ok then
        local t = tree:add(iccheci, tvb())
        t:add_proto_expert_info(e.internal, tostring(err))
        pinfo.cols.info = "(not decoded)"
    end
    return tvb:len()
end

local encap = (wtap_encaps and wtap_encaps.USER0) or (wtap and wtap.USER0) or 45
DissectorTable.get("wtap_encap"):add(encap, iccheci)
