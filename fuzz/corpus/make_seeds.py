#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: valid inputs built from the
wire and file layouts the server reads, in the input framing each target
expects (described at the top of each fuzz_*.cpp). Run it from anywhere; it
replaces fuzz/corpus/<target>/ for every target it knows.

    python3 fuzz/corpus/make_seeds.py

The layouts below follow the server's own definitions: the packet magic and
header (src/Network/Packet.h), the engine and game packet ids
(Server/BaseServer.h, Server/GamePackets.h), the argument tags
(include/Engine/TavrinArguments.h), the element-file chunk types
(include/Engine/TavrinHBF.h) and the remote console's packets
(Server/RemoteConsole.h).
"""
import io
import os
import shutil
import struct
import tarfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Packet framing.
MAGIC = 0x54523402
WEB_FRAME_MARK = 0x86

# Games: the index the game fuzzers take (bits 0-1 of their first byte) and the ids.
GAME_IDS = {"gta:iii": 1, "gta:vc": 2, "gta:sa": 3, "gta:iv": 5}

# Elements of the fuzz world (fuzz/FuzzGameServer.h), by the network id they
# get: the players of clients 0 to 2, then one of every other kind.
PLAYER_IDS = [1, 2, 3]
VEHICLE_ID, PED_ID, TRAIN_ID, OBJECT_ID, BLIP_ID, ATTACHED_BLIP_ID, PICKUP_ID, MARKER_ID = range(4, 12)

# Argument tags.
NIL, BOOLEAN, STRING, INTEGER, FLOAT, NETOBJECT = 0, 1, 2, 4, 5, 6
VECTOR2, VECTOR3, MATRIX, UNDEFINED, LONG, DOUBLE, ARRAY, MAP, FUNCTION, BYTES = 8, 9, 11, 12, 15, 16, 17, 18, 19, 21

# Element-file chunks.
CHUNK_DATA, CHUNK_IMAGEDATA, CHUNK_HISTORY, CHUNK_TEXTURE, CHUNK_ELEMENT = 1, 5, 21, 72, 93


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def f32(v): return struct.pack("<f", v)


def leb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def lstr(text):
    data = text.encode() if isinstance(text, str) else text
    return leb(len(data)) + data


def vec3(x, y, z): return f32(x) + f32(y) + f32(z)


def packet(pid, body=b""):
    return u32(MAGIC) + u32(pid) + body


# ---------------------------------------------------------------- arguments

def arg_body(tag, value=None):
    """The body of one value of a tag (no tag byte)."""
    if tag in (NIL, UNDEFINED, FUNCTION):
        return b""
    if tag == BOOLEAN:
        return u8(1 if value else 0)
    if tag == STRING or tag == BYTES:
        return lstr(value)
    if tag == INTEGER:
        return i32(value)
    if tag == FLOAT:
        return f32(value)
    if tag == NETOBJECT:
        return u32(value)
    if tag == VECTOR2:
        return f32(value[0]) + f32(value[1])
    if tag == VECTOR3:
        return vec3(*value)
    if tag == MATRIX:
        return b"".join(f32(v) for v in value)
    if tag == LONG:
        return struct.pack("<q", value)
    if tag == DOUBLE:
        return struct.pack("<d", value)
    if tag == ARRAY:
        return u8(len(value)) + b"".join(u8(t) + arg_body(t, v) for t, v in value)
    if tag == MAP:
        return leb(len(value)) + b"".join(u8(t) + lstr(k) + arg_body(t, v) for k, (t, v) in value)
    raise ValueError(tag)


IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
SAMPLE_VALUES = [
    (NIL, None), (BOOLEAN, True), (STRING, "hello"), (STRING, ""), (INTEGER, -42), (FLOAT, 1.5),
    (NETOBJECT, VEHICLE_ID), (VECTOR2, (1.0, 2.0)), (VECTOR3, (1.0, 2.0, 3.0)), (MATRIX, IDENTITY),
    (UNDEFINED, None), (LONG, -(1 << 40)), (DOUBLE, 3.25), (FUNCTION, None), (BYTES, b"\x00\x01\xff"),
]
SAMPLE_ARRAY = [(INTEGER, 1), (STRING, "two"), (ARRAY, [(BOOLEAN, False), (FLOAT, 0.5)])]
SAMPLE_MAP = [("name", (STRING, "value")), ("n", (INTEGER, 7)), ("inner", (MAP, [("v", (VECTOR3, (0.0, 1.0, 2.0)))]))]


def argument_list(values):
    """An argument list as packets carry it: an array body."""
    return arg_body(ARRAY, values)


# ---------------------------------------------------------------- element files

def chunk_body(name, payload, children, version=7):
    if version == 6:
        name_bytes = lstr(name)
        header = u16(len(name_bytes)) + name_bytes
        return (header + u32(4 + len(payload)) + u32(len(payload)) + payload + u16(len(children)) +
                b"".join(u32(t) + chunk_body(n, p, c, version) for t, n, p, c in children))
    return (lstr(name) + u32(len(payload)) + payload + u32(len(children)) +
            b"".join(u32(t) + chunk_body(n, p, c, version) for t, n, p, c in children))


def element(name, value="", attributes=(), children=()):
    payload = arg_body(STRING, value) + arg_body(MAP, [(k, (STRING, v)) for k, v in attributes])
    return (CHUNK_ELEMENT, name, payload, list(children))


def hbf_file(root_children, version=7, compressed=False):
    body = u32(0) + chunk_body("", b"", root_children, version)
    head = b"HBF" + (b"Z" if compressed else b"\xff") + u32(version) + (u32(0) if version == 8 else b"")
    if not compressed:
        return head + body
    packed = zlib.compress(body)
    return head + u32(len(body)) + u32(len(packed)) + u32(0xFFFFFFFF) + packed


SERVER_XML = open(os.path.join(HERE, "..", "..", "Server", "default", "server.xml"), "rb").read()

META_XML = b"""<meta>
	<info name="fuzz" author="seeds" version="1.0" />
	<script src="server.lua" type="server" language="lua" />
	<script src="server.js" type="server" language="javascript" />
	<script src="server.nut" type="server" language="squirrel" />
	<script src="client.lua" type="client" language="lua" />
	<map src="map.xml" type="server" />
	<file src="readme.txt" type="client" />
</meta>
"""

MAP_XML = b"""<map>
	<vehicle model="90" posX="1.5" posY="2.5" posZ="10" angle="90" />
	<vehicle model="130" x="-4" y="3" z="10" rotZ="45" />
	<pickup model="1240" posX="0" posY="5" posZ="10" />
	<object model="1000" posX="0" posY="0" posZ="0" />
</map>
"""


def many_vehicles_map(count):
    rows = b"".join(b'\t<vehicle model="%d" posX="%d" posY="0" posZ="10" />\n' % (90 + i % 60, i) for i in range(count))
    return b"<map>\n" + rows + b"</map>\n"


# ---------------------------------------------------------------- PNG

def png(width, height, colour_type, rows):
    def chunk(kind, data):
        return u32be(len(data)) + kind + data + u32be(zlib.crc32(kind + data))
    bit_depth = 8
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def u32be(v): return struct.pack(">I", v & 0xFFFFFFFF)


# ---------------------------------------------------------------- writing

SEEDS = {}


def seed(target, name, data):
    SEEDS.setdefault(target, {})[name] = bytes(data)


def connect_body(protocol=29, version=(1, 0, 0, 0), password=b"", name=b"Player", game=1):
    return (u32(protocol) + b"".join(u32(v) for v in version) + lstr(password) + u16(len(name)) + name + u8(game))


def engine_packets():
    """(name, id, body) of every packet a client sends the engine layer."""
    sync_entry = lambda oid, data: u16(8 + len(data)) + u32(0) + i32(oid) + data
    return [
        ("connect", 1, connect_body()),
        ("ready", 3, b""),
        ("sync_player", 4, u16(1) + sync_entry(PLAYER_IDS[0], vec3(1.0, 2.0, 10.0) + f32(0.5) + bytes(16))),
        ("sync_two", 4, u16(2) + sync_entry(PLAYER_IDS[0], bytes(24)) + sync_entry(VEHICLE_ID, bytes(48))),
        ("chat", 6, u32(5) + b"hello"),
        ("command", 7, u32(4) + b"kill" + u32(6) + b"a b c"),
        ("command_noparams", 7, u32(3) + b"fly" + u32(0)),
        ("network_event", 10, lstr("OnFuzzEvent") + argument_list(SAMPLE_VALUES[:8])),
        ("network_event_nested", 10, lstr("Ev") + argument_list([(ARRAY, SAMPLE_ARRAY), (MAP, SAMPLE_MAP)])),
        ("objects_dropped", 12, u16(2) + i32(VEHICLE_ID) + i32(PED_ID)),
        ("leave", 16, u32(0)),
        ("key_down", 27, u8(1) + u32(0x1E) + u32(0x41) + u16(0) + u32(1)),
        ("key_up", 27, u8(0) + u32(0x1E) + u32(0x41) + u16(3) + u32(0)),
        ("syncer_request", 31, i32(VEHICLE_ID)),
        ("object_streaming_off", 33, u8(0)),
        ("object_streaming_on", 33, u8(1)),
    ]


def game_packets():
    """(name, id, body) of every game packet a client sends."""
    me = PLAYER_IDS[0]
    return [
        ("vehicle_exit", 106, i32(me) + u8(1)),
        ("vehicle_enter", 106, i32(me) + u8(2) + i32(VEHICLE_ID)),
        ("vehicle_enter_passenger", 106, i32(me) + u8(3) + i32(VEHICLE_ID)),
        ("ped_wasted", 107, i32(me) + i32(PLAYER_IDS[1]) + u8(1) + u8(2)),
        ("vehicle_engine", 120, i32(VEHICLE_ID) + u8(1)),
        ("vehicle_siren", 121, i32(VEHICLE_ID) + u8(1)),
        ("ped_fall", 123, i32(me) + u32(1) + u32(2) + u8(0xFF)),
        ("ped_jump", 124, i32(me)),
        ("ped_crouch", 125, i32(me)),
        ("ped_uncrouch", 126, i32(me)),
        ("ped_action", 128, i32(me) + u8(1) + u32(2) + u32(3)),
        ("pickup_collected", 132, i32(PICKUP_ID) + i32(me)),
        ("iv_peer_message", 133, u16(1) + u16(7) + b"payload"),
        ("iv_session_values", 138, u8(0) + u8(2) + u8(0xFE)),
        ("iv_matchmaking", 139, u8(1)),
        ("iv_session_data", 140, u8(1) + u8(4) + b"data"),
        ("iv_session_data_none", 140, u8(0)),
        ("iv_session_query", 141, u16(1)),
        ("iv_peer_message2", 143, u16(1) + u16(2) + u16(3) + b"rest"),
        ("ped_value", 144, i32(me) + u8(5)),
        ("ped_value2", 145, i32(me) + u8(6)),
        ("ped_bytes", 146, i32(me) + bytes([1, 2, 3, 4])),
        ("ped_motion1", 147, u8(1) + i32(me) + f32(1.0)),
        ("ped_motion2", 147, u8(2) + i32(me) + vec3(0, 1, 0) + vec3(1, 0, 0) + f32(2.0)),
        ("ped_action2", 148, i32(me)),
        ("anticheat", 149, u32(0)),
        ("camera_interior", 151, u8(3)),
    ]


def make_admission():
    for game, gid in GAME_IDS.items():
        seed("fuzz_admission", "connect_" + game.replace(":", "_"), u8(0) + packet(1, connect_body(game=gid)))
    seed("fuzz_admission", "connect_password", u8(1) + packet(1, connect_body(password=b"secret")))
    seed("fuzz_admission", "connect_old_protocol", u8(2) + packet(1, connect_body(protocol=28)))
    seed("fuzz_admission", "connect_long_name", u8(0) + packet(1, connect_body(name=b"N" * 31)))
    seed("fuzz_admission", "connect_then_ready", u8(0) + packet(1, connect_body()))
    seed("fuzz_admission", "ready", u8(0) + packet(3))
    seed("fuzz_admission", "leave_after_drop", u8(0x80) + packet(16, u32(1)))
    seed("fuzz_admission", "chat_unadmitted", u8(3) + packet(6, u32(2) + b"hi"))


def make_arguments():
    for index, (tag, value) in enumerate(SAMPLE_VALUES):
        seed("fuzz_arguments", "value_%02d_tag%d" % (index, tag), u8(tag) + arg_body(tag, value))
    seed("fuzz_arguments", "array", u8(ARRAY) + arg_body(ARRAY, SAMPLE_ARRAY))
    seed("fuzz_arguments", "array_every_tag", u8(ARRAY) + arg_body(ARRAY, SAMPLE_VALUES))
    seed("fuzz_arguments", "map", u8(MAP) + arg_body(MAP, SAMPLE_MAP))
    seed("fuzz_arguments", "long_string", u8(STRING) + arg_body(STRING, "x" * 300))


def make_game_packets():
    engine = [(n, i, b) for n, i, b in engine_packets() if i not in (1, 3, 16)]
    for game_index, game in enumerate(GAME_IDS):
        for name, pid, body in engine + game_packets():
            # One packet from client 0, with the step run before it.
            data = u32(pid) + body
            seed("fuzz_game_packets", "%s_%d_%s" % (game.replace(":", "_"), pid, name),
                 u8(game_index) + u8(0x04) + u16(len(data)) + data)
    # A client that has not passed its anticheat check (3) and a replay-synced world.
    mixed = b""
    for flags, (name, pid, body) in zip([0, 1, 2, 3, 0x08], [engine[0], engine[2], game_packets()[3], engine[3], engine[4]]):
        data = u32(pid) + body
        if flags & 0x08:
            data = packet(pid, body)
        mixed += u8(flags) + u16(len(data)) + data
    seed("fuzz_game_packets", "mixed_clients_replay", u8(0x04 | 2) + mixed)


def make_packet():
    for game_index, game in enumerate(GAME_IDS):
        for name, pid, body in engine_packets() + game_packets():
            seed("fuzz_packet", "%s_%d_%s" % (game.replace(":", "_"), pid, name), u8(game_index) + packet(pid, body))
    # Other senders: a joined client and the one still owing its anticheat answer.
    seed("fuzz_packet", "client1_chat", u8(1 << 3) + packet(6, u32(3) + b"hey"))
    seed("fuzz_packet", "client3_anticheat", u8(3 << 3) + packet(149, u32(0)))
    seed("fuzz_packet", "client3_chat_dropped", u8(3 << 3) + packet(6, u32(3) + b"hey"))
    seed("fuzz_packet", "replay_sync", u8(4) + packet(4, u16(1) + u16(32) + u32(0) + i32(1) + bytes(24)))
    seed("fuzz_packet", "bad_magic", u8(0) + u32(MAGIC ^ 1) + u32(6) + u32(1) + b"x")


def make_hbf():
    tree = [element("server", "", [("a", "1")], [element("port", "22000"), element("rule", "", [("name", "x"), ("value", "y")])])]
    for version in (6, 7, 8):
        seed("fuzz_hbf", "plain_v%d" % version, u8(0) + hbf_file(tree, version))
        seed("fuzz_hbf", "compressed_v%d" % version, u8(0) + hbf_file(tree, version, compressed=True))
    # The compressing path of the target: the body after the file header.
    body = u32(0) + chunk_body("", b"", tree)
    seed("fuzz_hbf", "body_for_compression_v7", u8(1 | (1 << 1)) + body)
    seed("fuzz_hbf", "data_and_history", u8(0) + hbf_file(
        [element("root", "text", [], [(CHUNK_DATA, "data", b"\x01\x02", []), (CHUNK_HISTORY, "h", b"history", [])])]))
    seed("fuzz_hbf", "xml_server", u8(0) + SERVER_XML)
    seed("fuzz_hbf", "xml_meta", u8(0) + META_XML)
    seed("fuzz_hbf", "xml_map", u8(0) + MAP_XML)
    seed("fuzz_hbf", "xml_utf16", u8(0) + "\ufeff<r a='é'>ü</r>".encode("utf-16-le"))


def make_lan_query():
    head = b"\xff\xff" + b"FGP\x00" + u8(1)
    seed("fuzz_lan_query", "presence", head + u8(0))
    seed("fuzz_lan_query", "information_all", head + u8(1) + u8(0x01) + u8(0x7F))
    seed("fuzz_lan_query", "players", head + u8(1) + u8(0x02) + u8(0x03))
    seed("fuzz_lan_query", "players_extra", head + u8(1) + u8(0x02) + u8(0x43) + u8(0))
    seed("fuzz_lan_query", "rules", head + u8(1) + u8(0x08))
    seed("fuzz_lan_query", "rules_padded", (head + u8(1) + u8(0x08)).ljust(1024, b"\x00"))
    seed("fuzz_lan_query", "everything", head + u8(1) + u8(0x0F) + u8(0x7F) + u8(0) + u8(0x43) + u8(0))
    seed("fuzz_lan_query", "wrong_version", b"\xff\xff" + b"FGP\x00" + u8(2) + u8(1))
    seed("fuzz_lan_query", "not_a_query", packet(6, b""))


def tar_bytes(members, fmt=tarfile.USTAR_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def make_tar():
    resource = [("example/", None), ("example/meta.xml", META_XML), ("example/server.lua", b"local x = 1\n"),
                ("example/maps/", None), ("example/maps/map.xml", MAP_XML)]
    seed("fuzz_tar", "resource", u8(0) + tar_bytes(resource))
    seed("fuzz_tar", "flat_files", u8(0) + tar_bytes([("meta.xml", META_XML), ("empty.txt", b"")]))
    seed("fuzz_tar", "gnu_long_name", u8(0) + tar_bytes([("d/" + "n" * 120 + ".txt", b"long")], tarfile.GNU_FORMAT))
    seed("fuzz_tar", "pax_long_name", u8(0) + tar_bytes([("p/" + "q" * 150 + ".txt", b"pax")], tarfile.PAX_FORMAT))


def make_texture():
    def payload(fmt, width, height):
        return u16(fmt) + u16(0) + u32(width) + u32(height) + u32(0)
    # Raw pixels: two levels of a 2x2 texture; each child is a control byte
    # (length, bit 7 adds the PNG signature) and its bytes.
    level0, level1 = bytes(range(16)), bytes([0xFF] * 4)
    seed("fuzz_texture", "raw_two_levels", payload(1, 2, 2) + u8(len(level0)) + level0 + u8(len(level1)) + level1)
    image = png(2, 2, 6, [bytes([255, 0, 0, 255, 0, 255, 0, 128])] * 2)
    seed("fuzz_texture", "png_rgba", payload(0, 2, 2) + u8(0x7F) + image)
    grey = png(3, 1, 0, [bytes([0, 128, 255])])
    seed("fuzz_texture", "png_grey", payload(0, 3, 1) + u8(0x7F) + grey)


def ws_client_frame(opcode, data, fin=True, mask=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
    return head + mask + masked


RCON_COMMAND, RCON_AUTHENTICATE = 1, 2


def rcon_message(pid, body):
    return u8(WEB_FRAME_MARK) + packet(pid, body)


def make_web():
    seed("fuzz_web", "get", b"GET /sig HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    seed("fuzz_web", "get_http10", b"GET /resources/a/b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    seed("fuzz_web", "post_body", b"POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
    seed("fuzz_web", "upgrade", b"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: rcon\r\n\r\n")
    seed("fuzz_web", "frames_binary", ws_client_frame(2, rcon_message(RCON_COMMAND, lstr("say hi"))))
    seed("fuzz_web", "frames_fragmented", ws_client_frame(2, b"first ", fin=False) + ws_client_frame(0, b"second"))
    seed("fuzz_web", "frames_control", ws_client_frame(9, b"ping") + ws_client_frame(1, b"text") + ws_client_frame(8, u16be(1000)))
    seed("fuzz_web", "frame_extended_length", ws_client_frame(2, bytes(300)))


def u16be(v): return struct.pack(">H", v)


def make_http():
    published = b"/resources/fuzzres/5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8"
    seed("fuzz_http", "probe", b"GET /sig HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    seed("fuzz_http", "file", b"GET " + published + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    seed("fuzz_http", "file_lower_case", b"GET " + published.lower() + b" HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "file_head", b"HEAD " + published + b" HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "file_http10", b"GET " + published + b" HTTP/1.0\r\n\r\n")
    seed("fuzz_http", "pipelined", b"GET " + published + b" HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\nGET /sig HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "missing", b"GET /resources/fuzzres/other HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "climbing", b"GET /../../etc/passwd HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "post", b"POST " + published + b" HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
    seed("fuzz_http", "post_lengths_repeated", b"POST " + published + b" HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc")
    seed("fuzz_http", "post_lengths_conflicting", b"POST " + published + b" HTTP/1.1\r\nContent-Length: 0\r\n"
         b"Content-Length: 28\r\n\r\nGET /sig HTTP/1.1\r\n\r\n")
    seed("fuzz_http", "upgrade", b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    seed("fuzz_http", "close", b"GET /sig HTTP/1.1\r\nConnection: close\r\n\r\n")


def make_text():
    text = "line one\r\nline two ü €\nthird 𝄞 line without end"
    seed("fuzz_text", "utf8", text.encode())
    seed("fuzz_text", "utf8_bom", b"\xef\xbb\xbf" + text.encode())
    seed("fuzz_text", "utf16le", b"\xff\xfe" + text.encode("utf-16-le"))
    seed("fuzz_text", "utf16be", b"\xfe\xff" + text.encode("utf-16-be"))
    seed("fuzz_text", "utf32le", b"\xff\xfe\x00\x00" + text.encode("utf-32-le"))
    seed("fuzz_text", "utf32be", b"\x00\x00\xfe\xff" + text.encode("utf-32-be"))
    seed("fuzz_text", "long_lines", (("x" * 40 + "\n") * 3 + "y" * 100).encode())
    seed("fuzz_text", "invalid_utf8", b"ok \xc3\x28 \xed\xa0\x80 \xf8\x88\x80\x80\x80 end\n")
    # A line too long for the target's line buffer is left to the character reader.
    seed("fuzz_text", "stray_bytes_in_long_line", b"\xff" + b"n" * 20 + b"\xfe\xf7\xbf\xbf\xbf\xc3")
    seed("fuzz_text", "lone_surrogate_utf16", b"\xff\xfe" + b"a\x00\x00\xd8b\x00")


def make_enum_header():
    for name in sorted(os.listdir(os.path.join(HERE, "..", "..", "data", "builtin", "GTAInterface"))):
        data = open(os.path.join(HERE, "..", "..", "data", "builtin", "GTAInterface", name), "rb").read()
        # The first enumerations only: seeds stay small.
        cut = data.find(b"};", 1500)
        seed("fuzz_enum_header", name.replace(".h", "_start"), data[:cut + 3] if cut > 0 else data)
    seed("fuzz_enum_header", "forms", b"""// Every form of member the headers use.
typedef unsigned int uint32;
enum eFlags : unsigned char { FLAG_A = 1 << 0, FLAG_B = 0x10, FLAG_C = 'c', FLAG_D = -5, FLAG_E, };
enum class eScoped { SCOPED_ONE = 1, SCOPED_TWO };
enum { ANON = 077, ANON_NEXT };
/* block comment */ signed int g_value;
#define NOT_AN_ENUM 5
struct tSkipped { int a; };
""")
    seed("fuzz_enum_header", "error_then_more", b"enum eBad { BAD_ONE = 1, BAD_TWO = }; enum eGood { GOOD = 2 };")


def make_vehicle_colours():
    for name in sorted(os.listdir(os.path.join(HERE, "..", "..", "data", "builtin"))):
        if name.endswith(".conf"):
            data = open(os.path.join(HERE, "..", "..", "data", "builtin", name), "rb").read()
            seed("fuzz_vehicle_colours", name.replace(".conf", ""), data[:1024])
    seed("fuzz_vehicle_colours", "forms", b"# comment\n\n90 1 2\n91 1 2 3 4\r\n92 300 2\n-1 2 3\n93 4\n94 1 2 3 4 5 6\n4294967296 1 2\n" +
         b"95 " + b"1 " * 70 + b"\n")


LISTING_LOG = 5


def make_listing():
    for level in range(7):
        message = leb(LISTING_LOG) + leb(level) + lstr("listing says %d" % level)
        seed("fuzz_listing", "log_level_%d" % level, u8(len(message)) + message)
    others = [leb(i) + lstr("x") for i in range(5)]
    seed("fuzz_listing", "other_ids", b"".join(u8(len(m)) + m for m in others))
    bad_level = leb(LISTING_LOG) + leb(7) + lstr("never shown")
    seed("fuzz_listing", "bad_level", u8(len(bad_level)) + bad_level)
    long_id = leb(LISTING_LOG | (1 << 20)) + leb(3) + lstr("x")
    seed("fuzz_listing", "long_id", u8(len(long_id)) + long_id)
    forged = leb(LISTING_LOG) + leb(3) + lstr("one\r\n<01/01/2030 - 00:00:00> [INFO]    two\x1b[2J")
    seed("fuzz_listing", "control_characters", u8(len(forged)) + forged)
    burst = [leb(LISTING_LOG) + leb(3) + lstr("line %d" % i) for i in range(40)]
    seed("fuzz_listing", "burst", b"".join(u8(len(m)) + m for m in burst))


def make_rcon():
    def message(flags, data):
        return u8(flags) + u8(len(data)) + data
    auth = lambda text: rcon_message(RCON_AUTHENTICATE, lstr(text))
    command = lambda text: rcon_message(RCON_COMMAND, lstr(text))
    seed("fuzz_rcon", "command_authenticated", message(1, command("say hello")))
    seed("fuzz_rcon", "commands_authenticated", b"".join(message(1, command(c)) for c in
         ["say hi", "unknown", "refresh", "start missing", "stop missing", "restart missing", "stopall"]))
    seed("fuzz_rcon", "command_not_authenticated", message(0, command("say hi")))
    seed("fuzz_rcon", "authenticate_then_command", message(0, auth("fuzz-password")) + message(0, command("say after")))
    seed("fuzz_rcon", "wrong_passwords", b"".join(message(0, auth("wrong%d" % i)) for i in range(4)))
    seed("fuzz_rcon", "held_while_checked", message(0, auth("wrong")) + b"".join(message(0, command("say %d" % i)) for i in range(10)))
    seed("fuzz_rcon", "empty_and_zero_password", message(0, auth("")) + message(0, auth("a\x00b")))
    seed("fuzz_rcon", "unknown_id", message(1, rcon_message(9, b"")) + message(1, b"\x00\x01"))


def make_server_config():
    seed("fuzz_server_config", "default", SERVER_XML)
    for game in GAME_IDS:
        seed("fuzz_server_config", "game_" + game.replace(":", "_"), SERVER_XML.replace(b"gta:iii", game.encode()))
    seed("fuzz_server_config", "everything", b"""<server>
	<servername>Fuzz \xc3\xbc server with a name longer than sixty three bytes, cut at a character</servername>
	<gamemode>Mode</gamemode><mapname>Map</mapname><game>gta:sa</game>
	<port>22001</port><httpport>0</httpport><httpserver>false</httpserver><httpurl>http://127.0.0.1/</httpurl>
	<maxplayers>200</maxplayers><password>join</password><duplicatenames>true</duplicatenames>
	<rcon>true</rcon><rconport>99999</rconport><rconpassword>admin</rconpassword>
	<serverbrowser>false</serverbrowser><minclientversion>1.2.3.4</minclientversion>
	<syncinterval>-1</syncinterval><syncmethod>replay</syncmethod><syncpacketpriority>immediate</syncpacketpriority>
	<syncpacketreliable>true</syncpacketreliable><syncpacketunsequenced>1</syncpacketunsequenced>
	<streamindistance>abc</streamindistance><streamoutdistance>50</streamoutdistance>
	<pickupstreamindistance>20</pickupstreamindistance><pickupstreamoutdistance>40</pickupstreamoutdistance>
	<synclocalentities>true</synclocalentities><planes>false</planes><trains>true</trains><nametags>0</nametags>
	<timesync>true</timesync><weathersync>false</weathersync><iv_gamemode>3</iv_gamemode><iv_episode>1</iv_episode>
	<resources><resource src="a" privileged="true"/><resource src="b"/><resource/></resources>
	<rule name="Website" value="example"/><rule name="Website" value="again"/><rule value="nameless"/>
	<cvar name="sv_x" value="1"/>
	<anticheat><hash>x</hash><file path="data/a.dat" src="0123"/><file path="b.dat"/><file/></anticheat>
	<modules><module src="never-loaded"/></modules>
</server>
""")
    seed("fuzz_server_config", "hbf", hbf_file([element("server", "", [], [element("servername", "Binary"), element("maxplayers", "4")])]))


def make_commandline():
    seed("fuzz_commandline", "commands", b"say hello\nrefresh\nstart missing\nstop missing\nrestart missing\nunknown command\n")
    seed("fuzz_commandline", "crlf_no_end", b"say one\r\nsay two\r\nsay three")
    seed("fuzz_commandline", "zero_stops", b"say before\nsay cut\x00say after\n")
    seed("fuzz_commandline", "utf16", b"\xff\xfe" + "say ü\nstopall\n".encode("utf-16-le"))
    seed("fuzz_commandline", "long_line", b"say " + b"x" * 3000 + b"\n")
    seed("fuzz_commandline", "quit", b"say bye\nquit\nexit\n")


def make_map():
    seed("fuzz_map", "vehicles_and_pickups", MAP_XML)
    seed("fuzz_map", "odd_values", b'<map><vehicle model="-1" posX="nan" posY="1e40" z="x" angle="-720"/>'
         b'<pickup model="99999999999"/><Vehicle MODEL="90"/></map>')
    seed("fuzz_map", "table_full", many_vehicles_map(80))
    seed("fuzz_map", "hbf", hbf_file([element("map", "", [], [element("vehicle", "", [("model", "90"), ("x", "1")]),
                                                                element("pickup", "", [("model", "1240")])])]))


def make_resource():
    seed("fuzz_resource", "scripts_map_file", META_XML + b"\x00" + MAP_XML)
    seed("fuzz_resource", "empty", b"<meta/>")
    seed("fuzz_resource", "bad_elements", b"""<meta>
	<script src="../escape.lua" type="server" language="lua"/>
	<script src="server.lua" type="server"/>
	<script src="missing.lua" type="server" language="lua"/>
	<map src="map.xml" type="nowhere"/>
	<file src="readme.txt"/>
	<dependency src="missing"/>
</meta>\x00""" + MAP_XML)
    seed("fuzz_resource", "client_only", b'<meta><script src="client.lua" type="client" language="lua"/>'
         b'<file src="readme.txt" type="client"/></meta>')
    seed("fuzz_resource", "many_vehicles", b'<meta><map src="map.xml" type="server"/></meta>\x00' + many_vehicles_map(80))
    seed("fuzz_resource", "self_dependency", b'<meta><dependency src="fuzzres"/><script src="server.lua" type="server" language="lua"/></meta>')


def main():
    for make in (make_admission, make_arguments, make_game_packets, make_packet, make_hbf, make_lan_query, make_tar,
                 make_texture, make_web, make_http, make_text, make_enum_header, make_vehicle_colours, make_listing,
                 make_rcon, make_server_config, make_commandline, make_map, make_resource):
        make()
    for target, files in sorted(SEEDS.items()):
        folder = os.path.join(HERE, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in sorted(files.items()):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
    total = sum(len(d) for files in SEEDS.values() for d in files.values())
    print("%d targets, %d seeds, %d bytes" % (len(SEEDS), sum(len(f) for f in SEEDS.values()), total))


if __name__ == "__main__":
    main()
