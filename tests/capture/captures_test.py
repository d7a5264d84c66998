#!/usr/bin/python3
"""Captures read by the real Wireshark: icctool --pcap and iccsim --pcap over
every command on both channels, decoded by tshark with the dissector
tools/wireshark/iccheci.lua; damaged captures; convert and replay round
trips; a capture of a run that was killed; bad --pcap paths.

    captures_test.py --bin build/linux/bin --lua tools/wireshark/iccheci.lua
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from xml.etree import ElementTree

ARGS = None
# The source tree this test belongs to.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CLIENT = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"

# The fields asked of tshark: one run per capture gives them all.
FIELDS = [
    "frame.number", "frame.len", "frame.cap_len", "frame.comment", "_ws.col.Info", "_ws.expert.message", "_ws.malformed",
    "iccheci.version", "iccheci.direction", "iccheci.channel", "iccheci.flags",
    "iccheci.flags.no_response", "iccheci.lib_status", "iccheci.duration_us",
    "iccheci.api_version", "iccheci.command", "iccheci.icc_status", "iccheci.buffer_length",
    "iccheci.reserved", "iccheci.request_in", "iccheci.response_in", "iccheci.time",
    "iccheci.profile", "iccheci.profile_byte", "iccheci.profile_flag", "iccheci.profile_nibble",
    "iccheci.enables_word1", "iccheci.enables_word2", "iccheci.enables_flags",
    "iccheci.query_byte", "iccheci.mask_word1", "iccheci.mask_word2", "iccheci.lock_action",
    "iccheci.lock_flags", "iccheci.lock_head", "iccheci.lock_count", "iccheci.lock_high",
    "iccheci.lock_entry",
    "iccheci.capability_pair_low", "iccheci.capability_pair_high", "iccheci.capability_bits",
    "iccheci.capability_word", "iccheci.first_selector", "iccheci.second_selector",
    "iccheci.range_record", "iccheci.block_word", "iccheci.block_length", "iccheci.block_high",
    "iccheci.record", "iccheci.read_option",
    "iccheci.no_response_byte", "iccheci.register_address", "iccheci.register_value",
    "iccheci.write_result", "iccheci.debug_data", "iccheci.eop_byte0", "iccheci.eop_command",
    "iccheci.eop_byte2", "iccheci.eop_result", "iccheci.eop_rest",
]

# The dissector's own fields among them: each one a packet shows must be
# asserted by the test that reads it.
ICC_FIELDS = {f[len("iccheci."):] for f in FIELDS if f.startswith("iccheci.")}

REGS = "14000000 d4c3b2a1 00000000 0c000000 00000000"

# A state whose values use every byte of their fields, so that a field read
# with the wrong width or byte order shows.
STATE = {
    "profiles": "13",
    "default_profile": "10",
    "clock_enables": "0xa1b2c3d4 0xe5f60718",
    "clock_enables_mask": "0xffffffff 0xffffffff",
    "lock_list": "0xa1b2c3d4 0x3c",
    "lock_list_high": "0xb1c2",
    "capabilities": "0xc3d4 0xa1b2 0xe5f60703 0x1a2b3c4d",
    "range.161.178": " ".join("%02x%02x%02x%02x" % tuple((0x11 * i + 7 * k + 3) & 0xFF
                                                        for k in range(4)) for i in range(16)),
    "record.195.212": "0c000000 a1b2c3d4 e5f60718",
    "register.0xa1b2c3d4": "0xe5f60718 0x293a4b5c",
    "debug_data": "a1b2c3d4 e5f60718 293a4b5c 6d7e8f90",
}


def state_file(ws):
    """The built-in state with STATE's values."""
    text = subprocess.run([os.path.join(ARGS.bin, "iccsim"), "--print-default-state"],
                          capture_output=True, text=True, check=True).stdout
    lines = []
    for line in text.splitlines():
        key = line.split("=")[0].strip()
        if key not in STATE:
            lines.append(line)
    lines += ["%s = %s" % kv for kv in STATE.items()]
    return ws.write("rich.state", "\n".join(lines) + "\n")


# One line per command: the batch line, its IccCommand (None: end of POST),
# whether it is answered, the request's fields, and the response's fields as
# tshark field -> the key of icctool's JSON result, a function of it, or a
# fixed value. The header and pseudo-header fields of every packet are
# checked from the bytes of icctool's record of the exchange.
SESSION = [
    ("get-profile", 4, True, {}, {"profile": "profile", "profile_byte": "profile_byte",
                                  "profile_flag": "profile_flag",
                                  "profile_nibble": "profile_nibble"}),
    ("set-profile 2", 5, True, {"profile": 2}, {}),
    ("get-profile", 4, True, {}, {"profile": "profile", "profile_byte": "profile_byte",
                                  "profile_flag": "profile_flag",
                                  "profile_nibble": "profile_nibble"}),
    ("set-profile 14", 5, True, {"profile": 14}, {}),
    ("set-clock-enables 0xd4c3b2a1 0x1807f6e5", 3, True,
     {"enables_word1": 0xD4C3B2A1, "enables_word2": 0x1807F6E5, "enables_flags": 0}, {}),
    ("set-clock-enables 0x1a2b3c4d 0x5e6f7081 --no-response", 3, False,
     {"enables_word1": 0x1A2B3C4D, "enables_word2": 0x5E6F7081, "enables_flags": 1}, {}),
    ("get-clock-enables-mask --query 1", 12, True, {"query_byte": 1},
     {"mask_word1": "mask_word1", "mask_word2": "mask_word2"}),
    ("get-lock-list", 2, True, {"lock_action": 1, "lock_flags": 0},
     {"lock_head": "head_word", "lock_count": "count", "lock_entry": "entries",
      "lock_high": lambda j: j["head_word"] >> 16}),
    ("set-lock-list 0xa1b2c3d4 0x3c --high 0xd4c3", 2, True,
     {"lock_action": 0, "lock_flags": 0, "lock_head": 0xD4C30002, "lock_count": 2,
      "lock_high": 0xD4C3, "lock_entry": [0xA1B2C3D4, 0x3C]}, {}),
    ("get-clock-capabilities", 6, True, {},
     {"capability_pair_low": "capability_pair_low", "capability_pair_high": "capability_pair_high",
      "capability_bits": "capability_bits", "capability_word": "capability_word"}),
    ("get-clock-range 161 178", 7, True, {"first_selector": 161, "second_selector": 178},
     {"range_record": "record"}),
    ("get-record 195 212", 8, True, {"first_selector": 195, "second_selector": 212},
     {"block_word": lambda j: j["words"][0], "block_length": "record_length",
      "block_high": lambda j: j["words"][0] >> 11, "record": "record"}),
    ("write-uob-record --hex '08d8b2a1 cafef00d'", 11, True,
     {"block_word": 0xA1B2D808, "block_length": 8, "block_high": 0xA1B2D808 >> 11,
      "record": "08d8b2a1cafef00d"}, {"write_result": "write_result"}),
    ("read-registers --hex '%s'" % REGS, 9, True,
     {"read_option": 0, "block_word": 0x14, "block_length": 20, "block_high": 0,
      "register_address": [0xA1B2C3D4, 12], "register_value": [0, 0]},
     {"block_word": lambda j: j["words"][0], "block_length": "block_length",
      "block_high": lambda j: j["words"][0] >> 11, "register_address": [0xA1B2C3D4, 12],
      "register_value": lambda j: [j["words"][2], j["words"][4]]}),
    ("write-registers --hex '0c000000 10000000 1b0a9e8f'", 10, True,
     {"block_word": 12, "block_length": 12, "block_high": 0, "no_response_byte": 0,
      "register_address": [0x10], "register_value": [0x8F9E0A1B]},
     {"write_result": "write_result"}),
    ("get-debug-data", 13, True, {}, {"debug_data": "debug_data"}),
    ("end-of-post", None, True, {"eop_byte0": 0xFF, "eop_command": 0x0C, "eop_byte2": 0},
     {"eop_byte0": 0xFF, "eop_command": 0x8C, "eop_byte2": 0, "eop_result": "end_of_post_result",
      "eop_rest": "00000000"}),
]

def as_value(text):
    """A tshark field value as a number where it is one."""
    try:
        return int(text, 0)
    except ValueError:
        return text


class Workspace:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="icc-capture-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)

    def file(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.file(name), "w") as f:
            f.write(text)
        return self.file(name)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Sim:
    """iccsim in the background, its log in a file."""

    def __init__(self, ws, args, name="sim"):
        self.log_path = ws.file(name + ".log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(ARGS.bin, "iccsim")] + args, env=ws.env,
                                     stdout=subprocess.DEVNULL, stderr=self.log_file)
        deadline = time.monotonic() + 10
        while "ready" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("iccsim did not get ready:\n" + self.log())
            time.sleep(0.02)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        self.log_file.close()
        return code


def tool(ws, args, device=False, timeout=60):
    pre = ["--client", CLIENT] if device else []
    return subprocess.run([os.path.join(ARGS.bin, "icctool")] + pre + args, env=ws.env,
                          capture_output=True, text=True, timeout=timeout)


def tshark(test, path, damaged=False):
    """Every packet of the capture as {field: [values]}, decoded in two passes;
    fails the test on any Lua error, and unless the capture is a damaged one,
    on any packet reported malformed."""
    cmd = ["tshark", "-n", "-2", "-X", "lua_script:" + ARGS.lua, "-r", path, "-T", "json"]
    for f in FIELDS:
        cmd += ["-e", f]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    err = "\n".join(l for l in p.stderr.splitlines() if "Running as user" not in l)
    test.assertEqual(p.returncode, 0, err)
    test.assertNotIn("Lua", err)
    test.assertNotIn("rror", err)
    if not damaged:
        test.assertNotIn("Malformed", p.stdout)
    packets = []
    for item in json.loads(p.stdout or "[]"):
        layers = item["_source"]["layers"]
        packets.append({k.replace("iccheci.", ""): v for k, v in layers.items()})
    for pk in packets:
        if not damaged:
            test.assertNotIn("_ws.malformed", pk, pk)
        for m in pk.get("_ws.expert.message", []):
            test.assertNotIn("Could not decode", m, pk)
    return packets


def experts(pk):
    """The expert messages of a packet, but for its comments (shown as such)."""
    comments = set()
    for c in pk.get("frame.comment", []):
        comments.update([c] + c.split("\n"))
    return [m for m in pk.get("_ws.expert.message", []) if m not in comments]


# Fields shown as bytes, and fields that a message may hold several times.
BYTES = {"range_record", "record", "debug_data", "eop_rest"}
LISTS = {"lock_entry", "register_address", "register_value"}


def field(pk, name):
    raw = pk.get(name, [])
    if name in BYTES:
        return raw[0].replace(":", "").lower() if len(raw) == 1 else raw
    values = [as_value(v) for v in raw]
    return values if name in LISTS or len(values) != 1 else values[0]


def run_session(ws, device, pcap, record):
    """The session as one batch; the JSON result of each line."""
    script = ws.write("session-%d.txt" % device, "\n".join(c[0] for c in SESSION) + "\n")
    p = tool(ws, ["--json", "--pcap", pcap, "--record", record, "batch", "--keep-going", script],
             device)
    results = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
    return p, results


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


class Checked:
    """A packet's fields, each asserted at most once; done() fails on any
    field of the dissector's that the packet shows and nobody asserted."""

    def __init__(self, test, pk, what):
        self.test, self.pk, self.what, self.seen = test, pk, what, set()

    def eq(self, name, want):
        self.seen.add(name)
        self.test.assertEqual(field(self.pk, name), want, (self.what, name, self.pk))

    def present(self, name):
        self.seen.add(name)
        self.test.assertIn(name, self.pk, (self.what, self.pk))

    def done(self):
        shown = {k for k in self.pk if k in ICC_FIELDS}
        self.test.assertEqual(shown - self.seen, set(), (self.what, self.pk))


def check_header(c, message, code, is_request):
    """The ICC header's fields, from the message's own bytes."""
    if code is None:
        return
    c.eq("api_version", u32(message, 0))
    c.eq("command", u32(message, 4))
    c.eq("icc_status", u32(message, 8))
    c.eq("buffer_length", u32(message, 12))
    c.eq("reserved", u32(message, 16))
    if is_request:
        c.test.assertEqual(u32(message, 0), 0x00030000)
        c.test.assertEqual(u32(message, 4), code)
        # The field is little-endian: a big-endian read of a length this short
        # would be its value times 2^24.
        c.test.assertEqual(u32(message, 12), len(message) - 20)


# ---- Captures made here, byte by byte -------------------------------------------

def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def icc(code, body=b"", status=0, length=None):
    """An ICC message: the header, then body."""
    return struct.pack("<IIIII", 0x00030000, code, status,
                       len(body) if length is None else length, 0) + body


def packet(direction, message, flags=0, status=0, version=1, channel=0):
    """A packet's bytes: the tools' pseudo-header, then the message."""
    return struct.pack("<BBBBII", version, direction, channel, flags, status, 0) + message


def capture(packets):
    """A capture of one section and one LINKTYPE_USER0 interface, with a
    packet for each item: its bytes, or (bytes, original length)."""
    data = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    data += block(1, struct.pack("<HHI", 147, 0, 0))
    for i, p in enumerate(packets):
        payload, original = p if isinstance(p, tuple) else (p, len(p))
        data += block(6, struct.pack("<IIIII", 0, 0, i, len(payload), original) + payload)
    return data


def to_big_endian(data):
    """The same capture, every section written big-endian: the block and
    option headers and the numbers of the blocks and of if_tsoffset swapped;
    a packet's bytes (the pseudo-header is part of them) as they are."""
    out = b""
    at = 0
    while at < len(data):
        kind, total = struct.unpack_from("<II", data, at)
        body = data[at + 8:at + total - 4]
        if kind == 0x0A0D0D0A:
            magic, major, minor, length = struct.unpack_from("<IHHq", body)
            fixed, rest = struct.pack(">IHHq", magic, major, minor, length), body[16:]
            numeric = {}
        elif kind == 1:
            link, reserved, snap = struct.unpack_from("<HHI", body)
            fixed, rest = struct.pack(">HHI", link, reserved, snap), body[8:]
            numeric = {14: "q"}
        elif kind == 6:
            iface, high, low, cap, orig = struct.unpack_from("<IIIII", body)
            padded = cap + (-cap % 4)
            fixed = struct.pack(">IIIII", iface, high, low, cap, orig) + body[20:20 + padded]
            rest = body[20 + padded:]
            numeric = {2: "I"}
        else:
            raise AssertionError("block type %x in a capture of the tools" % kind)
        opts = b""
        o = 0
        while o + 4 <= len(rest):
            code, n = struct.unpack_from("<HH", rest, o)
            value = rest[o + 4:o + 4 + n]
            if code in numeric:
                value = struct.pack(">" + numeric[code], struct.unpack("<" + numeric[code], value)[0])
            opts += struct.pack(">HH", code, n) + value + b"\0" * (-n % 4)
            o += 4 + n + (-n % 4)
            if code == 0:
                break
        body = fixed + opts
        out += struct.pack(">II", kind, 12 + len(body)) + body + struct.pack(">I", 12 + len(body))
        at += total
    return out


def header_names():
    """The names the header gives to the commands' codes and to the library
    statuses: what the dissector must show."""
    with open(os.path.join(SOURCE, "include", "iccheci.h")) as f:
        text = f.read()
    commands = {int(v): n for n, v in re.findall(r"#define (IccCmd\w+)\s+(\d+)u", text)}
    statuses = {int(v, 16): n for n, v in
                re.findall(r"#define (IccLib\w+)\s+\(\(IccLibStatus\)0x([0-9A-Fa-f]+)u\)", text)}
    return commands, statuses


def shown_names(test, path):
    """For each packet, the shown text of each iccheci field (tshark's PDML)."""
    p = subprocess.run(["tshark", "-n", "-2", "-X", "lua_script:" + ARGS.lua, "-r", path,
                        "-T", "pdml"], capture_output=True, text=True, timeout=120)
    test.assertEqual(p.returncode, 0, p.stderr)
    packets = []
    for pk in ElementTree.fromstring(p.stdout).iter("packet"):
        shown = {}
        for fl in pk.iter("field"):
            name = fl.get("name", "")
            if name.startswith("iccheci."):
                shown.setdefault(name[len("iccheci."):], []).append(fl.get("showname"))
        packets.append(shown)
    return packets


def with_captured_length(data, number, length):
    """The capture with packet number's captured length set to length, its
    block unchanged."""
    at, seen = 0, 0
    while at < len(data):
        kind, total = struct.unpack_from("<II", data, at)
        if kind == 6:
            seen += 1
            if seen == number:
                return data[:at + 20] + struct.pack("<I", length) + data[at + 24:]
        at += total
    raise AssertionError("no packet %d" % number)


class Captures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        ws = cls.ws
        cls.sim = Sim(ws, ["--device", "--pipe", "--pcap", ws.file("sim.pcapng"), "--state",
                           state_file(ws)])
        cls.stub = run_session(ws, False, ws.file("stub.pcapng"), ws.file("stub.jsonl"))
        cls.device = run_session(ws, True, ws.file("device.pcapng"), ws.file("device.jsonl"))
        cls.sim_code = cls.sim.stop()
        cls.records = {}
        for name in ("stub", "device"):
            with open(ws.file(name + ".jsonl")) as f:
                cls.records[name] = [json.loads(l) for l in f if l.strip()]

    @classmethod
    def tearDownClass(cls):
        cls.ws.remove()

    def check_session(self, packets, results, records, channel, by_icctool, pk_from=0):
        """The exchanges of the session, in order, from packets[pk_from]: every
        field of every packet, against icctool's JSON result and record."""
        self.assertEqual(len(results), len(SESSION), results)
        self.assertEqual(len(records), len(SESSION), records)
        i = pk_from
        for (line, code, answered, qf, rf), res, rec in zip(SESSION, results, records):
            q = packets[i] if i < len(packets) else {}
            r = packets[i + 1] if answered and i + 1 < len(packets) else {}
            i += 2 if answered else 1
            with self.subTest(line=line, channel=channel, by_icctool=by_icctool):
                self.assertEqual(res["lib_status"], 0, res)
                request = bytes.fromhex(rec["request"])
                cq = Checked(self, q, line + " (request)")
                cq.eq("version", 1)
                cq.eq("direction", 0)
                cq.eq("channel", channel)
                cq.eq("flags", 0 if answered else 1)
                cq.eq("flags.no_response", 0 if answered else 1)
                check_header(cq, request, code, True)
                for k, v in qf.items():
                    cq.eq(k, v)
                # The info column starts with the command as icctool names it.
                self.assertEqual(q["_ws.col.Info"][0].split(" ")[0], line.split(" ")[0], q)
                self.assertEqual(field(q, "frame.len"), 12 + len(request))
                if not answered:
                    cq.eq("lib_status", rec["status"] if by_icctool else 0)
                    cq.present("duration_us")
                    cq.done()
                    self.assertIn("→ no response", q["_ws.col.Info"][0])
                    self.assertEqual(experts(q), ["No response to this request"], q)
                    continue
                cq.eq("lib_status", 0)
                cq.eq("duration_us", 0)
                cq.eq("response_in", field(r, "frame.number"))
                cq.done()
                self.assertEqual(experts(q), [], q)

                response = bytes.fromhex(rec["response"])
                cr = Checked(self, r, line + " (response)")
                cr.eq("version", 1)
                cr.eq("direction", 1)
                cr.eq("channel", channel)
                cr.eq("flags", 0)
                cr.eq("flags.no_response", 0)
                cr.eq("lib_status", rec["status"] if by_icctool else 0)
                cr.present("duration_us")
                if by_icctool:
                    self.assertLessEqual(abs(field(r, "duration_us") -
                                             round(rec["duration_ms"] * 1000)), 1, (rec, r))
                cr.eq("request_in", field(q, "frame.number"))
                cr.present("time")
                self.assertGreaterEqual(float(r["time"][0]), 0)
                check_header(cr, response, code, False)
                if code is not None:
                    self.assertEqual(field(r, "icc_status"), res["icc_status"], r)
                self.assertEqual(field(r, "frame.len"), 12 + len(response))
                for k, v in rf.items():
                    want = v(res) if callable(v) else res[v] if isinstance(v, str) and v in res else v
                    if isinstance(want, str):
                        want = want.replace(" ", "").lower()
                    if res.get("icc_status", 0) != 0 and k not in r:
                        continue  # a refusal carries no fields but its own
                    cr.eq(k, want)
                cr.done()
                info = r["_ws.col.Info"][0]
                self.assertTrue(info.startswith(q["_ws.col.Info"][0] + " → "), info)
                if res.get("icc_status", 0) != 0:
                    self.assertIn("refused (IccStatus %d)" % res["icc_status"], info)
                    self.assertEqual(experts(r), ["IccStatus %d" % res["icc_status"]])
                else:
                    self.assertEqual(experts(r), [], r)
        return i

    def test_icctool_captures_every_command(self):
        for (p, results), name, channel in ((self.stub, "stub", 0), (self.device, "device", 1)):
            packets = tshark(self, self.ws.file(name + ".pcapng"))
            end = self.check_session(packets, results, self.records[name], channel, True)
            self.assertEqual(end, len(packets))
            # The info column reads like the tool (the device session runs
            # after end of POST: its set-profile is refused with 9).
            infos = [pk["_ws.col.Info"][0] for pk in packets]
            self.assertIn("get-profile → profile 2", infos)
            self.assertIn("set-profile 14 → refused (IccStatus %d)" % (9 if channel else 4), infos)
            self.assertEqual(packets[0]["frame.comment"], ["icctool get-profile"])

    def test_iccsim_captures_both_channels(self):
        self.assertEqual(self.sim_code, 0, self.sim.log())
        packets = tshark(self, self.ws.file("sim.pcapng"))
        end = self.check_session(packets, self.stub[1], self.records["stub"], 0, False)
        end = self.check_session(packets, self.device[1], self.records["device"], 1, False, end)
        self.assertEqual(end, len(packets))

    def test_the_values_use_every_byte(self):
        """The session's values are wide: a field read as too few bytes, or
        in the wrong order, cannot agree with them by chance."""
        results = {line: res for (line, *_), res in zip(SESSION, self.stub[1])}
        caps = results["get-clock-capabilities"]
        self.assertEqual((caps["capability_pair_low"], caps["capability_pair_high"],
                          caps["capability_word"]), (0xC3D4, 0xA1B2, 0x1A2B3C4D))
        self.assertEqual(results["get-clock-enables-mask --query 1"]["mask_word1"], 0x1A2B3C4D)
        self.assertEqual(results["get-lock-list"]["head_word"], 0xB1C20002)
        self.assertEqual(results["read-registers --hex '%s'" % REGS]["words"][2], 0xE5F60718)

    def test_convert_and_replay_give_the_first_run(self):
        ws = self.ws
        rec, conv, back = ws.file("stub.jsonl"), ws.file("conv.pcapng"), ws.file("back.jsonl")
        for a, b in ((rec, conv), (conv, back)):
            p = tool(ws, ["convert", a, b])
            self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(ws.read("back.jsonl"), ws.read("stub.jsonl"))
        # A converted capture reads as icctool's own.
        self.check_session(tshark(self, conv), self.stub[1], self.records["stub"], 0, True)
        # Lines with the schema version convert as well.
        lines = [json.loads(l) for l in ws.read("stub.jsonl").decode().splitlines()]
        ws.write("schema.jsonl", "".join(json.dumps(dict(l, schema_version=1)) + "\n"
                                          for l in lines))
        p = tool(ws, ["convert", ws.file("schema.jsonl"), ws.file("schema.pcapng")])
        self.assertEqual(p.returncode, 0, p.stderr)
        p = tool(ws, ["convert", ws.file("schema.pcapng"), ws.file("schema-back.jsonl")])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(ws.read("schema-back.jsonl"), ws.read("stub.jsonl"))
        first = [json.dumps(r, sort_keys=True) for r in self.stub[1]]
        for source in ("conv.pcapng", "stub.pcapng"):
            with self.subTest(replay=source):
                play = Sim(ws, ["--replay", ws.file(source)], "replay-" + source)
                p, results = run_session(ws, False, ws.file("again.pcapng"), ws.file("again.jsonl"))
                play.stop()
                self.assertEqual([json.dumps(r, sort_keys=True) for r in results], first)
                self.assertNotIn("request differs", play.log())
                self.assertEqual(p.returncode, self.stub[0].returncode)

    def test_convert_refuses_what_it_cannot_read(self):
        ws = self.ws
        good = ws.read("stub.pcapng")
        cases = [
            ("junk", b"not a recording\n", "line 1: not a JSON object"),
            ("cut.pcapng", good[:len(good) - 10], "runs past the end of the file"),
            ("badlen.pcapng", good[:4] + b"\x10\x00\x00\x00" + good[8:], "trailing length"),
            ("nopkt.pcapng", good[:struct.unpack("<I", good[4:8])[0]], "holds no exchange"),
            ("overlong.pcapng", with_captured_length(good, 1, 4096),
             "packet 1 whose captured length 4096 runs past its block"),
        ]
        for name, data, message in cases:
            with self.subTest(name=name):
                with open(ws.file(name), "wb") as f:
                    f.write(data)
                p = tool(ws, ["convert", ws.file(name), ws.file("out")])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertFalse(os.path.exists(ws.file("out")))


    def test_a_big_endian_twin_converts_to_the_same_lines(self):
        ws = self.ws
        for name in ("stub", "device"):
            with self.subTest(capture=name):
                with open(ws.file(name + "-be.pcapng"), "wb") as f:
                    f.write(to_big_endian(ws.read(name + ".pcapng")))
                for suffix in ("", "-be"):
                    p = tool(ws, ["convert", ws.file(name + suffix + ".pcapng"),
                                  ws.file(name + suffix + ".lines")])
                    self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(ws.read(name + "-be.lines"), ws.read(name + ".lines"))
                self.assertEqual(len(ws.read(name + ".lines").splitlines()), len(SESSION))
                # And Wireshark reads the twin as the capture.
                infos = [pk["_ws.col.Info"] for pk in tshark(self, ws.file(name + ".pcapng"))]
                self.assertEqual([pk["_ws.col.Info"] for pk in
                                  tshark(self, ws.file(name + "-be.pcapng"))], infos)

    def test_convert_under_json_prints_one_valid_object(self):
        import jsonschema
        ws = self.ws
        with open(os.path.join(SOURCE, "docs", "schema", "icctool-output.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        ws.write("notes.txt", "not a recording\n")
        cases = [  # IN, OUT, exit code
            (ws.file("stub.jsonl"), ws.file("json.pcapng"), 0),
            (ws.file("notes.txt"), ws.file("json-out"), 2),
            (ws.file("stub.jsonl"), "/dev/full", 4),
            (ws.file("stub.pcapng"), "/dev/full", 4),
        ]
        for src, dst, code in cases:
            with self.subTest(src=src, dst=dst):
                p = tool(ws, ["--json", "convert", src, dst])
                self.assertEqual(p.returncode, code, p.stderr)
                lines = p.stdout.splitlines()
                self.assertEqual(len(lines), 1, p.stdout)
                obj = json.loads(lines[0])
                validator.validate(obj)
                self.assertEqual((obj["command"], obj["exit_code"], "error" in obj),
                                 ("convert", code, code != 0))


class DamagedCaptures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        ws = cls.ws
        sim = Sim(ws, ["--fault", "get-debug-data:echo", "--fault", "get-profile:long=3"])
        script = ws.write("damage.txt", "\n".join([
            "raw '00000300 04000000 00000000 09000000 00000000'",   # wrong BufferLength
            "get-debug-data",                                       # mismatched response
            "raw '00000300 63000000 00000000 00000000 00000000'",   # unknown command
            "get-profile",                                          # trailing bytes
            "raw '00000300 04000000'",                              # shorter than the header
            "set-profile 1",
            "end-of-post",
        ]) + "\n")
        cls.batch = tool(ws, ["--pcap", ws.file("damage.pcapng"), "batch", "--keep-going", script])
        sim.stop()

    @classmethod
    def tearDownClass(cls):
        cls.ws.remove()

    def experts(self, packets):
        return [experts(pk) for pk in packets]

    def test_each_damage_gets_expert_info(self):
        packets = tshark(self, self.ws.file("damage.pcapng"), damaged=True)
        self.assertEqual(len(packets), 14, self.batch.stderr)
        ex = self.experts(packets)
        self.assertIn("BufferLength 9, but 0 bytes follow the header", ex[0])
        self.assertIn("IccCommand 14, but the request was for 13", ex[3])
        self.assertIn("[IccLibResponseMismatch]", packets[3]["_ws.col.Info"][0])
        self.assertIn("IccCommand 99", ex[4])
        self.assertIn("3 bytes after the fields of get-profile", ex[7])
        self.assertIn("BufferLength 4, but 7 bytes follow the header", ex[7])
        self.assertIn("8 bytes, the header takes 20", ex[8])

    def test_cut_short_packets(self):
        ws = self.ws
        for opts, name in ((["-C", "-6"], "chopped.pcapng"), (["-s", "30"], "snapped.pcapng")):
            with self.subTest(editcap=opts):
                subprocess.run(["editcap"] + opts + [ws.file("damage.pcapng"), ws.file(name)],
                               check=True, capture_output=True)
                packets = tshark(self, ws.file(name), damaged=True)
                self.assertEqual(len(packets), 14)
                cut = 0
                for pk, ex in zip(packets, self.experts(packets)):
                    if field(pk, "frame.cap_len") < field(pk, "frame.len"):
                        cut += 1
                        self.assertIn("Packet cut short: fewer bytes captured than sent", ex)
                        self.assertGreater(len(ex), 1, pk)  # and what the cut broke
                longer = sum(1 for pk in packets if field(pk, "frame.len") > 30)
                self.assertEqual(cut, 14 if opts[0] == "-C" else longer)
                self.assertGreater(cut, 8)
                # A capture cut short is no recording to convert or replay.
                p = tool(ws, ["convert", ws.file(name), ws.file(name + ".jsonl")])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("packet 1 holds", p.stderr)

    def test_random_bytes(self):
        rnd = random.Random(21)

        def block(kind, body):
            body += b"\0" * (-len(body) % 4)
            return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))

        data = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
        data += block(1, struct.pack("<HHI", 147, 0, 0))
        for i in range(200):
            n = rnd.randrange(0, 96)
            payload = bytes(rnd.randrange(256) for _ in range(n))
            if i % 2:
                payload = bytes([1, rnd.randrange(2), rnd.randrange(2), rnd.randrange(2)]) + \
                    payload
            data += block(6, struct.pack("<IIIII", 0, 0, i, len(payload), len(payload)) + payload)
        with open(self.ws.file("random.pcapng"), "wb") as f:
            f.write(data)
        packets = tshark(self, self.ws.file("random.pcapng"), damaged=True)
        self.assertEqual(len(packets), 200)


class ShownNames(unittest.TestCase):
    """What Wireshark shows for a value: the names the header gives."""

    def test_commands_and_statuses_by_the_names_of_the_header(self):
        commands, statuses = header_names()
        # The header was read: its first command and a failure status are there.
        self.assertEqual((commands.get(2), statuses.get(0x20000005)),
                         ("IccCmdLockIccRegisters", "IccLibReceiveError"))
        packets = [packet(0, icc(code, bytes(64), length=64)) for code in sorted(commands)]
        packets += [packet(0, icc(4), flags=1, status=st) for st in sorted(statuses)]
        ws = Workspace()
        try:
            with open(ws.file("names.pcapng"), "wb") as f:
                f.write(capture(packets))
            shown = shown_names(self, ws.file("names.pcapng"))
            infos = [pk["_ws.col.Info"][0] for pk in tshark(self, ws.file("names.pcapng"),
                                                           damaged=True)]
        finally:
            ws.remove()
        self.assertEqual(len(shown), len(packets))
        for pk, code in zip(shown, sorted(commands)):
            self.assertEqual(pk["command"], ["IccCommand: %s (%d)" % (commands[code], code)])
        for pk, info, st in zip(shown[len(commands):], infos[len(commands):], sorted(statuses)):
            self.assertEqual(pk["lib_status"], ["Library status: %s (0x%08x)" % (statuses[st], st)])
            if st != 0:
                self.assertEqual(info, "get-profile → no response [%s]" % statuses[st])


class ExpertInfos(unittest.TestCase):
    """Each expert info the dissector gives, on a capture that earns it."""

    ROWS = [  # what, the packets, which packet, the expert message it must carry
        ("shorter than the pseudo-header", [b"\x01\x00\x00\x00\x00\x00\x00\x00"], 0,
         "8 bytes, the pseudo-header takes 12"),
        ("an unknown pseudo-header", [packet(0, icc(4), version=2)], 0,
         "Pseudo-header of an unknown version, direction or channel"),
        ("shorter than the ICC header", [packet(0, icc(4)[:8])], 0,
         "8 bytes, the header takes 20"),
        ("shorter than its command's fields", [packet(0, icc(12))], 0,
         "20 bytes: too few for get-clock-enables-mask"),
        ("a BufferLength that disagrees", [packet(0, icc(4, length=9))], 0,
         "BufferLength 9, but 0 bytes follow the header"),
        ("a BlockLength that disagrees",
         [packet(0, icc(11, bytes(4) + struct.pack("<I", 100) + b"\xaa" * 4))], 0,
         "BlockLength 100, but 8 bytes are left"),
        ("an answer for another command", [packet(0, icc(13)), packet(1, icc(14, bytes(36)))], 1,
         "IccCommand 14, but the request was for 13"),
        ("an end-of-POST answer of another kind",
         [packet(0, b"\xff\x0c\x00\x00"), packet(1, b"\xff\x8d\x00\x00\x00\x00\x00\x00")], 1,
         "Byte 1 is 0x8d, not 0x8C: not the answer to end of POST"),
        ("an unknown command", [packet(0, icc(99))], 0, "IccCommand 99"),
        ("bytes after the fields", [packet(0, icc(4)), packet(1, icc(4, bytes(7)))], 1,
         "3 bytes after the fields of get-profile"),
        ("a response without a request", [packet(1, icc(4, bytes(4)))], 0,
         "Response without a request before it"),
        ("a request without a response", [packet(0, icc(4), flags=1)], 0,
         "No response to this request"),
        ("a library failure", [packet(0, icc(4), flags=1, status=0x20000005)], 0,
         "IccLibReceiveError"),
        ("a refusal", [packet(0, icc(5, bytes(4))), packet(1, icc(5, status=9))], 1, "IccStatus 9"),
        ("a packet cut short", [(packet(0, icc(4)), 40)], 0,
         "Packet cut short: fewer bytes captured than sent"),
    ]

    def test_each_expert_info(self):
        ws = Workspace()
        try:
            for i, (what, packets, which, message) in enumerate(self.ROWS):
                with self.subTest(what=what):
                    path = ws.file("row%d.pcapng" % i)
                    with open(path, "wb") as f:
                        f.write(capture(packets))
                    decoded = tshark(self, path, damaged=True)
                    self.assertEqual(len(decoded), len(packets))
                    self.assertIn(message, experts(decoded[which]), decoded[which])
        finally:
            ws.remove()


class WriteResults(unittest.TestCase):
    """The two write commands' 16-bit results, wider than a byte: answered
    from a recording, read by icctool and shown by Wireshark alike."""

    def test_write_results_of_16_bits(self):
        ws = Workspace()
        try:
            answers = [icc(11, struct.pack("<HH", 0xA1B2, 0)), icc(10, struct.pack("<HH", 0xC3D4, 0))]
            ws.write("answers.jsonl", "".join(json.dumps({
                "schema_version": 1, "request": "00", "response": a.hex()}) + "\n" for a in answers))
            sim = Sim(ws, ["--replay", ws.file("answers.jsonl"), "--replay-mismatch", "answer"])
            script = ws.write("writes.txt", "write-uob-record --hex '08000000 cafef00d'\n"
                                            "write-registers --hex '0c000000 10000000 44332211'\n")
            p = tool(ws, ["--json", "--pcap", ws.file("writes.pcapng"), "batch", script])
            sim.stop()
            self.assertEqual(p.returncode, 0, p.stderr)
            results = [json.loads(l) for l in p.stdout.splitlines()]
            self.assertEqual([r["write_result"] for r in results], [0xA1B2, 0xC3D4])
            packets = tshark(self, ws.file("writes.pcapng"))
            self.assertEqual([field(packets[i], "write_result") for i in (1, 3)], [0xA1B2, 0xC3D4])
            self.assertEqual([packets[i]["_ws.col.Info"][0].split(" → ")[1] for i in (1, 3)],
                             ["result 41394", "result 50132"])
        finally:
            ws.remove()


class KilledAndBadPaths(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace()

    def tearDown(self):
        self.ws.remove()

    def test_a_killed_run_leaves_every_exchange_before(self):
        ws = self.ws
        sim = Sim(ws, ["--fault", "get-record:delay=20000"])
        script = ws.write("kill.txt", "get-profile\nset-profile 1\nget-debug-data\nget-record 1 0\n"
                                      "get-profile\n")
        proc = subprocess.Popen([os.path.join(ARGS.bin, "icctool"), "--pcap", ws.file("kill.pcapng"),
                                 "batch", script], env=ws.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while "get-record (IccCommand 8)" not in sim.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        sim.stop()
        packets = tshark(self, ws.file("kill.pcapng"))
        self.assertEqual([pk["_ws.col.Info"][0] for pk in packets], [
            "get-profile", "get-profile → profile 0", "set-profile 1", "set-profile 1 → done",
            "get-debug-data", "get-debug-data → debug data 49434353494d00010000000000000000"])
        p = tool(ws, ["convert", ws.file("kill.pcapng"), ws.file("kill.jsonl")])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(ws.read("kill.jsonl").splitlines()), 3)

    def test_an_exchange_without_answer_says_why(self):
        ws = self.ws
        sim = Sim(ws, ["--device", "--pcap", ws.file("sim.pcapng"), "--fault", "get-profile:drop"])
        p = tool(ws, ["-t", "200", "--pcap", ws.file("tool.pcapng"), "get-profile"], device=True)
        sim.stop()
        self.assertEqual(p.returncode, 3, p.stderr)
        (q,) = tshark(self, ws.file("tool.pcapng"))
        self.assertEqual(q["frame.comment"], [
            "icctool get-profile\nno response: IccLibReceiveError: no answer from the HECI "
            "device within 200 ms"])
        self.assertEqual(q["_ws.col.Info"], ["get-profile → no response [IccLibReceiveError]"])
        self.assertEqual(field(q, "lib_status"), 0x20000005)
        self.assertEqual(experts(q), ["IccLibReceiveError", "No response to this request"])
        (served,) = tshark(self, ws.file("sim.pcapng"))
        self.assertEqual(served["frame.comment"], ["no answer (fault get-profile:drop)"])
        self.assertEqual(field(served, "flags.no_response"), 1)

    def test_bad_paths(self):
        ws = self.ws
        sim = Sim(ws, [])
        os.mkfifo(ws.file("fifo"))
        os.mkdir(ws.file("dir"))
        for path, why in ((ws.file("dir"), "it is a directory"), (ws.file("fifo"), "nothing reads it"),
                          ("/dev/full", "No space left on device"),
                          (ws.file("none/x.pcapng"), "No such file or directory")):
            with self.subTest(path=path):
                p = tool(ws, ["--pcap", path, "get-profile"])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("icctool: error: --pcap: cannot write", p.stderr)
                self.assertIn(why, p.stderr)
                s = subprocess.run([os.path.join(ARGS.bin, "iccsim"), "--pcap", path], env=ws.env,
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual(s.returncode, 2, s.stderr)
                self.assertIn("iccsim: --pcap: cannot write", s.stderr)
                self.assertIn(why, s.stderr)
        self.assertNotIn("request", sim.log())
        # A file that stops taking bytes after the exchanges began: exit 4.
        script = ws.write("long.txt", "get-profile\n" * 40)
        shell = "trap '' XFSZ; ulimit -f 1; exec \"$0\" --pcap \"$1\" batch \"$2\""
        p = subprocess.run(["sh", "-c", shell, os.path.join(ARGS.bin, "icctool"),
                            ws.file("small.pcapng"), script], env=ws.env, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 4, p.stderr)
        self.assertIn("--pcap: cannot write", p.stderr)
        self.assertIn("File too large", p.stderr)
        self.assertIn("request", sim.log())
        sim.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--lua", required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("tshark") is None or shutil.which("editcap") is None:
        sys.exit("tshark and editcap are needed (scripts/setup.sh installs them)")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
