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
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
CLIENT = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"

# The fields asked of tshark: one run per capture gives them all.
FIELDS = [
    "frame.number", "frame.len", "frame.cap_len", "frame.comment", "_ws.col.Info", "_ws.expert.message", "_ws.malformed",
    "iccheci.direction", "iccheci.channel", "iccheci.flags.no_response", "iccheci.lib_status",
    "iccheci.api_version", "iccheci.command", "iccheci.icc_status", "iccheci.buffer_length",
    "iccheci.reserved", "iccheci.request_in", "iccheci.response_in", "iccheci.time",
    "iccheci.profile", "iccheci.profile_byte", "iccheci.profile_flag", "iccheci.profile_nibble",
    "iccheci.enables_word1", "iccheci.enables_word2", "iccheci.enables_flags",
    "iccheci.query_byte", "iccheci.mask_word1", "iccheci.mask_word2", "iccheci.lock_action",
    "iccheci.lock_flags", "iccheci.lock_count", "iccheci.lock_high", "iccheci.lock_entry",
    "iccheci.capability_pair_low", "iccheci.capability_pair_high", "iccheci.capability_bits",
    "iccheci.capability_word", "iccheci.first_selector", "iccheci.second_selector",
    "iccheci.range_record", "iccheci.block_length", "iccheci.record", "iccheci.read_option",
    "iccheci.no_response_byte", "iccheci.register_address", "iccheci.register_value",
    "iccheci.write_result", "iccheci.debug_data", "iccheci.eop_command", "iccheci.eop_result",
]

REGS = "14000000 08000000 00000000 0c000000 00000000"

# One line per command: the batch line, its IccCommand (None: end of POST),
# whether it is answered, the request's fields, and the response's fields as
# tshark field -> the key of icctool's JSON result (or a fixed value).
SESSION = [
    ("get-profile", 4, True, {}, {"profile": "profile", "profile_byte": "profile_byte",
                                  "profile_flag": "profile_flag",
                                  "profile_nibble": "profile_nibble"}),
    ("set-profile 2", 5, True, {"profile": 2}, {}),
    ("get-profile", 4, True, {}, {"profile": "profile"}),
    ("set-profile 9", 5, True, {"profile": 9}, {}),
    ("set-clock-enables 0x1f 0", 3, True,
     {"enables_word1": 0x1F, "enables_word2": 0, "enables_flags": 0}, {}),
    ("set-clock-enables 0x0f 0 --no-response", 3, False,
     {"enables_word1": 0x0F, "enables_flags": 1}, {}),
    ("get-clock-enables-mask --query 1", 12, True, {"query_byte": 1},
     {"mask_word1": "mask_word1", "mask_word2": "mask_word2"}),
    ("get-lock-list", 2, True, {"lock_action": 1},
     {"lock_count": "count", "lock_entry": "entries"}),
    ("set-lock-list 0x38 0x3c", 2, True,
     {"lock_action": 0, "lock_flags": 0, "lock_count": 2, "lock_entry": [0x38, 0x3C]}, {}),
    ("get-clock-capabilities", 6, True, {},
     {"capability_pair_low": "capability_pair_low", "capability_pair_high": "capability_pair_high",
      "capability_bits": "capability_bits", "capability_word": "capability_word"}),
    ("get-clock-range 0 1", 7, True, {"first_selector": 0, "second_selector": 1},
     {"range_record": "record"}),
    ("get-record 1 0", 8, True, {"first_selector": 1, "second_selector": 0},
     {"block_length": "record_length", "record": "record"}),
    ("write-uob-record --hex '08000000 cafef00d'", 11, True,
     {"block_length": 8, "record": "08000000cafef00d"}, {"write_result": "write_result"}),
    ("read-registers --hex '%s'" % REGS, 9, True,
     {"read_option": 0, "block_length": 20, "register_address": [8, 12]},
     {"block_length": "block_length", "register_address": [8, 12],
      "register_value": lambda j: [j["words"][2], j["words"][4]]}),
    ("write-registers --hex '0c000000 10000000 44332211'", 10, True,
     {"block_length": 12, "no_response_byte": 0, "register_address": [0x10],
      "register_value": [0x11223344]}, {"write_result": "write_result"}),
    ("get-debug-data", 13, True, {}, {"debug_data": "debug_data"}),
    ("end-of-post", None, True, {"eop_command": 0x0C}, {"eop_command": 0x8C,
                                                        "eop_result": "end_of_post_result"}),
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
BYTES = {"range_record", "record", "debug_data"}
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


class Captures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        ws = cls.ws
        cls.sim = Sim(ws, ["--device", "--pipe", "--pcap", ws.file("sim.pcapng")])
        cls.stub = run_session(ws, False, ws.file("stub.pcapng"), ws.file("stub.jsonl"))
        cls.device = run_session(ws, True, ws.file("device.pcapng"), ws.file("device.jsonl"))
        cls.sim_code = cls.sim.stop()

    @classmethod
    def tearDownClass(cls):
        cls.ws.remove()

    def check_session(self, packets, results, channel, pk_from=0):
        """The exchanges of the session, in order, from packets[pk_from]."""
        self.assertEqual(len(results), len(SESSION), results)
        i = pk_from
        for (line, code, answered, qf, rf), res in zip(SESSION, results):
            q = packets[i] if i < len(packets) else {}
            r = packets[i + 1] if answered and i + 1 < len(packets) else {}
            i += 2 if answered else 1
            with self.subTest(line=line, channel=channel):
                self.assertEqual(res["lib_status"], 0, res)
                self.assertEqual(field(q, "direction"), 0, q)
                self.assertEqual(field(q, "channel"), channel, q)
                if code is not None:
                    self.assertEqual(field(q, "command"), code, q)
                    self.assertEqual(field(q, "api_version"), 0x00030000, q)
                for k, v in qf.items():
                    self.assertEqual(field(q, k), v, (k, q))
                if not answered:
                    self.assertEqual(field(q, "flags.no_response"), 1, q)
                    self.assertIn("→ no response", q["_ws.col.Info"][0])
                    self.assertEqual(experts(q), ["No response to this request"], q)
                    continue
                self.assertEqual(experts(q), [], q)
                self.assertEqual(field(r, "direction"), 1, r)
                self.assertEqual(field(r, "lib_status"), 0, r)
                self.assertEqual(field(r, "request_in"), field(q, "frame.number"), r)
                self.assertEqual(field(q, "response_in"), field(r, "frame.number"), q)
                self.assertIn("time", r)
                if code is not None:
                    self.assertEqual(field(r, "command"), code, r)
                    self.assertEqual(field(r, "icc_status"), res["icc_status"], r)
                for k, v in rf.items():
                    want = v(res) if callable(v) else res[v] if isinstance(v, str) else v
                    if isinstance(want, str):
                        want = want.replace(" ", "").lower()
                    self.assertEqual(field(r, k), want, (k, r, res))
                info = r["_ws.col.Info"][0]
                self.assertTrue(info.startswith(q["_ws.col.Info"][0] + " → "), info)
                if res.get("icc_status", 0) != 0:
                    self.assertIn("refused (IccStatus %d)" % res["icc_status"], info)
                    self.assertEqual(experts(r), ["IccStatus %d" % res["icc_status"]])
                else:
                    self.assertEqual(experts(r), [], r)
        return i

    def test_icctool_captures_every_command(self):
        for (p, results), name, channel in ((self.stub, "stub.pcapng", 0),
                                            (self.device, "device.pcapng", 1)):
            packets = tshark(self, self.ws.file(name))
            end = self.check_session(packets, results, channel)
            self.assertEqual(end, len(packets))
            # The info column reads like the tool (the device session runs
            # after end of POST: its set-profile is refused with 9).
            infos = [pk["_ws.col.Info"][0] for pk in packets]
            self.assertIn("get-profile → profile 2", infos)
            self.assertIn("set-profile 9 → refused (IccStatus %d)" % (9 if channel else 4), infos)
            self.assertEqual(packets[0]["frame.comment"], ["icctool get-profile"])

    def test_iccsim_captures_both_channels(self):
        self.assertEqual(self.sim_code, 0, self.sim.log())
        packets = tshark(self, self.ws.file("sim.pcapng"))
        end = self.check_session(packets, self.stub[1], 0)
        end = self.check_session(packets, self.device[1], 1, end)
        self.assertEqual(end, len(packets))

    def test_convert_and_replay_give_the_first_run(self):
        ws = self.ws
        rec, conv, back = ws.file("stub.jsonl"), ws.file("conv.pcapng"), ws.file("back.jsonl")
        for a, b in ((rec, conv), (conv, back)):
            p = tool(ws, ["convert", a, b])
            self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(ws.read("back.jsonl"), ws.read("stub.jsonl"))
        # A converted capture reads as icctool's own.
        self.check_session(tshark(self, conv), self.stub[1], 0)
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


    def test_convert_under_json_prints_one_valid_object(self):
        import jsonschema
        ws = self.ws
        here = os.path.dirname(os.path.abspath(ARGS.lua))
        with open(os.path.join(here, "..", "..", "docs", "schema",
                               "icctool-output.schema.json")) as f:
            validator = jsonschema.Draft202012Validator(json.load(f))
        ws.write("notes.txt", "not a recording\n")
        cases = [  # IN, OUT, exit code
            (ws.file("stub.jsonl"), ws.file("json.pcapng"), 0),
            (ws.file("notes.txt"), ws.file("json-out"), 2),
            (ws.file("stub.jsonl"), "/dev/full", 4),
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
