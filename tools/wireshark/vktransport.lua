-- Wireshark dissectors for the scanner transports:
--   vkstatus  the 12-byte status request and the 80-byte reply, on UDP port
--             53550 and in the data stages of the USB vendor requests 0x70
--             (request, host to device) and 0x71 (reply, device to host);
--   vksimcmd  a heuristic dissector of the simulated scanners' command set
--             on a TCP stream (SCAN, STOP, INFO and SCNX blocks, the IMAG
--             and CAPS replies), a block split over segments shown whole.
-- Load it with: wireshark -X lua_script:/usr/local/share/vktransport/vktransport.lua
-- (or tshark -X lua_script:...), or copy it into Wireshark's personal Lua
-- plugins folder.

local kPort = 53550

---------------------------------------------------------------------------
-- Status request and reply
---------------------------------------------------------------------------
local status = Proto("vkstatus", "Scanner status exchange")

local status_kinds = { [0x10] = "request", [0x20] = "reply" }
local sf = {
    mark = ProtoField.string("vkstatus.mark", "Mark"),
    request_flag = ProtoField.uint8("vkstatus.request_flag", "RequestFlag", base.HEX, status_kinds),
    response_flag = ProtoField.uint8("vkstatus.response_flag", "ResponseFlag", base.HEX, status_kinds),
    reserved = ProtoField.bytes("vkstatus.reserved", "Reserved"),
    timestamp = ProtoField.uint32("vkstatus.timestamp", "dwTimestamp", base.DEC),
    scanner_status = ProtoField.uint8("vkstatus.scanner_status", "ScannerStatus", base.HEX),
    device_type = ProtoField.uint8("vkstatus.device_type", "DeviceType", base.HEX),
    high_error = ProtoField.uint8("vkstatus.high_error", "HighErrorCode", base.HEX),
    error_bit = ProtoField.bool("vkstatus.high_error.error", "Scanner error", 8, nil, 0x04),
    low_error = ProtoField.uint8("vkstatus.low_error", "LowErrorCode", base.HEX),
    model_len = ProtoField.uint8("vkstatus.model_len", "ModelNameLen", base.DEC),
    model = ProtoField.stringz("vkstatus.model", "Model"),
}
status.fields = sf

-- Dissects a request or reply at the start of tvb; false when it is none.
local function dissect_status_record(tvb, pinfo, tree)
    if tvb:len() < 12 or tvb(0, 4):string() ~= "NETC" then
        return false
    end
    local flag = tvb(4, 1):uint()
    if flag == 0x10 then
        local t = tree:add(status, tvb(0, 12), "Status request")
        t:add(sf.mark, tvb(0, 4))
        t:add(sf.request_flag, tvb(4, 1))
        t:add(sf.reserved, tvb(5, 3))
        t:add_le(sf.timestamp, tvb(8, 4))
        pinfo.cols.protocol = "VKSTATUS"
        pinfo.cols.info = "Status request, time stamp " .. tvb(8, 4):le_uint()
        return true
    end
    if flag == 0x20 and tvb:len() >= 80 then
        local t = tree:add(status, tvb(0, 80), "Status reply")
        t:add(sf.mark, tvb(0, 4))
        t:add(sf.response_flag, tvb(4, 1))
        t:add(sf.scanner_status, tvb(5, 1))
        t:add(sf.reserved, tvb(6, 2))
        t:add_le(sf.timestamp, tvb(8, 4))
        t:add(sf.device_type, tvb(12, 1))
        local high = t:add(sf.high_error, tvb(13, 1))
        high:add(sf.error_bit, tvb(13, 1))
        t:add(sf.low_error, tvb(14, 1))
        t:add(sf.model_len, tvb(15, 1))
        t:add(sf.model, tvb(16, 64))
        pinfo.cols.protocol = "VKSTATUS"
        pinfo.cols.info = string.format("Status reply: %s, status 0x%02x, errors 0x%02x/0x%02x%s",
            tvb(16, 64):stringz(), tvb(5, 1):uint(), tvb(13, 1):uint(), tvb(14, 1):uint(),
            (bit.band(tvb(13, 1):uint(), 0x04) ~= 0) and " (scanner error)" or "")
        return true
    end
    return false
end

function status.dissector(tvb, pinfo, tree)
    if not dissect_status_record(tvb, pinfo, tree) then
        return 0
    end
    return tvb:len()
end

DissectorTable.get("udp.port"):add(kPort, status)

---------------------------------------------------------------------------
-- The same records in the USB vendor requests. The USB dissector does not
-- hand vendor requests of an unknown class on, so this reads the usbmon or
-- USBPcap header itself and pairs a completion with its submission by its
-- URB (or IRP) id.
---------------------------------------------------------------------------
local usbstatus = Proto("vkusbstatus", "Scanner status over USB vendor requests")
local uf = {
    request = ProtoField.uint8("vkusbstatus.request", "Vendor request", base.HEX,
        { [0x70] = "send status request", [0x71] = "fetch status reply" }),
}
usbstatus.fields = uf

local urb_id = Field.new("usb.urb_id")
local iso_descriptors = Field.new("usb.iso.numdesc") -- only in the 64-byte usbmon header
local irp_id = Field.new("usb.irp_id")
-- Per capture: the vendor request of the transfer each URB (or IRP) id
-- stands for, as the frames are first read in order (a kernel reuses the
-- ids, so each new setup replaces it); and what each frame was found to
-- carry then, for later dissections of a frame in any order.
local pending = {} -- URB id -> vendor request
local found = {}   -- frame number -> vendor request

-- A new capture: the ids and frames of the last one mean nothing in it.
function usbstatus.init()
    pending = {}
    found = {}
end

local function usb_stage(tvb)
    -- usbmon: a 64-byte header (link type 220) or a 48-byte one (189).
    if urb_id() then
        local header = iso_descriptors() and 64 or 48
        if tvb:len() < header then return nil end
        local kind = tvb(8, 1):uint()
        local transfer = tvb(9, 1):uint()
        if transfer ~= 2 then return nil end
        local id = tostring(tvb(0, 8):le_uint64())
        local data_len = tvb(36, 4):le_uint()
        local setup = (tvb(14, 1):uint() == 0) and tvb(40, 8) or nil
        return { submit = (kind == 0x53), id = id, setup = setup,
                 data = (data_len > 0 and tvb:len() >= header + data_len) and tvb(header, data_len) or nil }
    end
    if irp_id() then
        if tvb:len() < 28 then return nil end
        local header = tvb(0, 2):le_uint()
        if tvb(22, 1):uint() ~= 2 or tvb:len() < header then return nil end
        local id = tostring(tvb(2, 8):le_uint64())
        local stage = tvb(27, 1):uint()
        local submit = bit.band(tvb(16, 1):uint(), 1) == 0
        local len = tvb(23, 4):le_uint()
        if tvb:len() < header + len then return nil end
        local setup, data = nil, nil
        if stage == 0 and len >= 8 then
            setup = tvb(header, 8)
            if len > 8 then data = tvb(header + 8, len - 8) end
        elseif len > 0 then
            data = tvb(header, len)
        end
        return { submit = submit, id = id, setup = setup, data = data }
    end
    return nil
end

function usbstatus.dissector(tvb, pinfo, tree)
    local s = usb_stage(tvb)
    if not s then return end
    local request = nil
    if pinfo.visited then
        request = found[pinfo.number]
    else
        if s.setup then
            -- A new transfer under this id: a status request or none.
            local type = s.setup(0, 1):uint()
            local req = s.setup(1, 1):uint()
            if bit.band(type, 0x60) == 0x40 and (req == 0x70 or req == 0x71) then
                request = req
            end
            pending[s.id] = request
        else
            request = pending[s.id] -- its completion, or a later USBPcap stage
        end
        found[pinfo.number] = request
    end
    if not request or not s.data then return end
    local t = tree:add(usbstatus, s.data)
    t:add(uf.request, request)
    dissect_status_record(s.data:tvb(), pinfo, t)
end

register_postdissector(usbstatus)

---------------------------------------------------------------------------
-- The simulated scanners' command set on TCP (heuristic)
---------------------------------------------------------------------------
local simcmd = Proto("vksimcmd", "Simulated scanner command set")
local cf = {
    block = ProtoField.string("vksimcmd.block", "Block"),
    width = ProtoField.uint32("vksimcmd.width", "Width", base.DEC),
    height = ProtoField.uint32("vksimcmd.height", "Height", base.DEC),
    rate = ProtoField.uint32("vksimcmd.rate", "Rate (bytes/s)", base.DEC),
    x = ProtoField.uint32("vksimcmd.x", "X offset", base.DEC),
    y = ProtoField.uint32("vksimcmd.y", "Y offset", base.DEC),
    resolution = ProtoField.uint16("vksimcmd.resolution", "Resolution (dpi)", base.DEC),
    mode = ProtoField.uint8("vksimcmd.mode", "Mode", base.DEC, { [0] = "Color", [1] = "Gray" }),
    source = ProtoField.uint8("vksimcmd.source", "Source", base.DEC, { [0] = "flatbed", [1] = "feeder" }),
    status = ProtoField.uint32("vksimcmd.status", "Status", base.DEC,
        { [0] = "ok", [1] = "bad command", [2] = "bad size", [3] = "no documents", [4] = "paper jam", [5] = "busy" }),
    flags = ProtoField.uint32("vksimcmd.flags", "Flags", base.HEX),
    glass_width = ProtoField.uint32("vksimcmd.glass_width", "Glass width (um)", base.DEC),
    glass_height = ProtoField.uint32("vksimcmd.glass_height", "Glass height (um)", base.DEC),
    pages = ProtoField.uint32("vksimcmd.pages", "Pages left", base.DEC),
    max_dpi = ProtoField.uint32("vksimcmd.max_dpi", "Highest resolution", base.DEC),
    min_dpi = ProtoField.uint32("vksimcmd.min_dpi", "Lowest resolution", base.DEC),
    image = ProtoField.bytes("vksimcmd.image", "Image data"),
}
simcmd.fields = cf

local sizes = { SCAN = 16, STOP = 16, INFO = 16, SCNX = 32, IMAG = 16, CAPS = 32 }

-- Dissects the block of size bytes that tvb holds, its mark first.
local function dissect_block(tvb, mark, size, pinfo, tree)
    local t = tree:add(simcmd, tvb(0, size), "Simulated scanner " .. mark)
    t:add(cf.block, tvb(0, 4))
    if mark == "SCAN" or mark == "SCNX" then
        t:add_le(cf.width, tvb(4, 4))
        t:add_le(cf.height, tvb(8, 4))
        t:add_le(cf.rate, tvb(12, 4))
        if mark == "SCNX" then
            t:add_le(cf.x, tvb(16, 4))
            t:add_le(cf.y, tvb(20, 4))
            t:add_le(cf.resolution, tvb(24, 2))
            t:add(cf.mode, tvb(26, 1))
            t:add(cf.source, tvb(27, 1))
        end
        pinfo.cols.info = string.format("%s %ux%u", mark, tvb(4, 4):le_uint(), tvb(8, 4):le_uint())
    elseif mark == "IMAG" then
        t:add_le(cf.status, tvb(4, 4))
        t:add_le(cf.width, tvb(8, 4))
        t:add_le(cf.height, tvb(12, 4))
        pinfo.cols.info = string.format("IMAG status %u, %ux%u", tvb(4, 4):le_uint(), tvb(8, 4):le_uint(),
            tvb(12, 4):le_uint())
    elseif mark == "CAPS" then
        t:add_le(cf.flags, tvb(4, 4))
        t:add_le(cf.glass_width, tvb(8, 4))
        t:add_le(cf.glass_height, tvb(12, 4))
        t:add_le(cf.pages, tvb(16, 4))
        t:add_le(cf.max_dpi, tvb(20, 4))
        t:add_le(cf.min_dpi, tvb(24, 4))
        pinfo.cols.info = "CAPS"
    else
        pinfo.cols.info = mark
    end
    return t
end

-- What starts at offset: a whole block (its mark and size), the start of
-- one that the end of tvb cuts short (nil, true), or no block (nil).
local function block_at(tvb, offset)
    local rest = tvb:len() - offset
    local head = tvb:raw(offset, math.min(rest, 4))
    for mark, size in pairs(sizes) do
        if mark:sub(1, #head) == head then
            if rest < size then
                return nil, true
            end
            return mark, size
        end
    end
    return nil
end

-- Dissects the blocks from the start of tvb; false when it starts with
-- none. For a block cut short by the end of the segment TCP is asked for
-- the next segment too (desegment_offset, DESEGMENT_ONE_MORE_SEGMENT), so a
-- record split over segments shows once, in the segment that completes
-- it, together with what follows it there, as it would unsplit. The bytes
-- after an IMAG header are its image.
local function dissect_blocks(tvb, pinfo, tree)
    local offset, len = 0, tvb:len()
    while offset < len do
        local mark, size = block_at(tvb, offset)
        if not mark then
            if size and pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                return true
            end
            return offset > 0
        end
        local t = dissect_block(tvb(offset, size):tvb(), mark, size, pinfo, tree)
        offset = offset + size
        if mark == "IMAG" and offset < len then
            t:add(cf.image, tvb(offset))
            offset = len
        end
        pinfo.cols.protocol = "VKSIMCMD"
    end
    return true
end

local function heuristic(tvb, pinfo, tree)
    if pinfo.src_port ~= kPort and pinfo.dst_port ~= kPort then
        return false
    end
    return dissect_blocks(tvb, pinfo, tree)
end

function simcmd.dissector(tvb, pinfo, tree)
    if dissect_blocks(tvb, pinfo, tree) then
        return tvb:len()
    end
    return 0
end

simcmd:register_heuristic("tcp", heuristic)
