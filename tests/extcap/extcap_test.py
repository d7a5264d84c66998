#!/usr/bin/python3
"""The live capture, judged by the real Wireshark: iccheci-extcap and
iccheci.lua installed into a temporary prefix and laid where tshark looks,
tshark -D listing both interfaces, live captures of a C host, a Python script
and icctool batch through iccheci-run, of iccsim through iccheci-sim, the tap's
faults in a host process (a FIFO whose reader goes away, /dev/full, a
directory, a path that cannot be opened), the extcap protocol, a clean stop on
SIGTERM, and an idle capture's CPU time.

    extcap_test.py --build build/linux --source .

tshark finds the extcap and the dissector in Wireshark's own folders (tshark
-G folders), which a test cannot write: as root (where Wireshark ignores
WIRESHARK_EXTCAP_DIR and WIRESHARK_PLUGIN_DIR) each tshark runs in a mount
namespace of its own, with the installed folders laid over Wireshark's by
an overlay; otherwise those two variables point at them.
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
ROOT = os.geteuid() == 0
# Every wait of the tests: far more than any of them takes on a loaded machine.
LONG = 120


def run(argv, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("timeout", LONG)
    return subprocess.run(argv, **kw)


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def blocks(data):
    """(type, bytes of the block) for each block of a pcapng stream; asserts
    each is whole."""
    out, at = [], 0
    while at < len(data):
        assert len(data) - at >= 12, "a block cut short at %d" % at
        kind, total = struct.unpack_from("<II", data, at)
        assert total >= 12 and total % 4 == 0 and at + total <= len(data), (kind, total, at)
        assert struct.unpack_from("<I", data, at + total - 4)[0] == total
        out.append((kind, data[at:at + total]))
        at += total
    return out


def options(body):
    """code -> [values] of a block's options from body (after its fixed part)."""
    out, at = {}, 0
    while at + 4 <= len(body):
        code, n = struct.unpack_from("<HH", body, at)
        if code == 0:
            break
        out.setdefault(code, []).append(body[at + 4:at + 4 + n])
        at += 4 + ((n + 3) & ~3)
    return out


def packets(data):
    """The interface descriptions and packets of a capture, as the tests
    compare them: (if_name, if_description) per interface; per packet its
    interface, its pseudo-header without the duration, its message and its
    comments."""
    interfaces, out = [], []
    for kind, b in blocks(data):
        if kind == 1:
            o = options(b[16:-4])
            interfaces.append((o.get(2, [b""])[0].decode(), o.get(3, [b""])[0].decode()))
        elif kind == 6:
            iface, _, _, cap, orig = struct.unpack_from("<IIIII", b, 8)
            d = b[28:28 + cap]
            o = options(b[28 + ((cap + 3) & ~3):-4])
            out.append((iface, d[:8], d[12:], [c.decode() for c in o.get(1, [])]))
    return interfaces, out


class Sim:
    """A fresh iccsim on the stub pipe of a runtime directory of its own, so
    that every run starts from the same firmware state."""

    def __init__(self, bin_dir, parent, env):
        self.runtime = tempfile.mkdtemp(prefix="runtime-", dir=parent)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ, **env)
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.log = open(os.path.join(self.runtime, "iccsim.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "iccsim")], stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=self.env)
        deadline = time.monotonic() + LONG
        while not os.path.exists(os.path.join(self.runtime, "heci")):
            assert self.proc.poll() is None, "iccsim ended: exit %s" % self.proc.returncode
            assert time.monotonic() < deadline, "iccsim did not start within %d s" % LONG
            time.sleep(0.02)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(LONG)
        self.log.close()


class Wireshark:
    """tshark with the installed extcap and dissector in its folders."""

    def __init__(self, prefix, home):
        folders = run(["tshark", "-G", "folders"], env=dict(os.environ, HOME=home)).stdout.decode()
        def folder(name):
            m = re.search(r"^%s:\s*(.+)$" % re.escape(name), folders, re.M)
            assert m, "tshark -G folders names no %s:\n%s" % (name, folders)
            return m.group(1).strip()
        self.lua = folder("Global Lua Plugins")
        self.extcap = folder("Extcap path")
        self.program = folder("Program")
        ws_prefix = os.path.dirname(self.program)
        self.installed_lua = os.path.join(prefix, os.path.relpath(self.lua, ws_prefix))
        self.installed_extcap = os.path.join(prefix, os.path.relpath(self.extcap, ws_prefix))
        assert os.path.isfile(os.path.join(self.installed_lua, "iccheci.lua")), self.installed_lua
        assert os.access(os.path.join(self.installed_extcap, "iccheci-extcap"), os.X_OK)
        self.home = home
        # The folder both live in: laid over as one.
        self.common = os.path.commonpath([self.lua, self.extcap])
        self.upper = os.path.join(prefix, os.path.relpath(self.common, ws_prefix))
        self.work = os.path.join(os.path.dirname(prefix), "overlay-work")
        os.makedirs(self.work, exist_ok=True)

    def argv(self, args):
        if not ROOT:
            return ["tshark"] + args
        script = ('mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$1" '
                  '&& shift 3 && exec tshark "$@"')
        return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                 "sh", self.common, self.upper, self.work] + args)

    def env(self, extra=None):
        env = dict(os.environ, HOME=self.home)
        if not ROOT:
            env["WIRESHARK_EXTCAP_DIR"] = self.installed_extcap
            env["WIRESHARK_PLUGIN_DIR"] = self.installed_lua
        env.update(extra or {})
        return env

    def tshark(self, args, env=None, **kw):
        return run(self.argv(args), env=self.env(env), **kw)


FIELDS = ["frame.number", "iccheci.direction", "iccheci.lib_status", "iccheci.command",
          "_ws.col.Info", "_ws.malformed", "_ws.expert.message"]


class Live(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="iccheci-extcap-test-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        r = run(["cmake", "--install", ARGS.build, "--prefix", cls.prefix, "--component", "tools"])
        assert r.returncode == 0, r.stderr.decode()
        cls.ws = Wireshark(cls.prefix, home)
        cls.bin = os.path.join(ARGS.build, "bin")
        cls.env = {"ICCHECI_LIBRARY": os.path.join(ARGS.build, "lib", "libiccheci.so"),
                   "PYTHONPATH": os.path.join(ARGS.source, "python"),
                   "PATH": cls.bin + os.pathsep + os.environ.get("PATH", "")}
        cls.env.pop("ICCHECI_CAPTURE", None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sim(self):
        return Sim(self.bin, self.tmp, self.env)

    def host(self, *args):
        return [os.path.join(self.bin, "capture_host")] + list(args)

    def path(self, name):
        return os.path.join(self.tmp, name)

    # ---- Judging what tshark read

    def decode(self, capture):
        """tshark's fields of every packet of a capture, with the installed
        dissector alone (no -X)."""
        args = ["-r", capture, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a"]
        for f in FIELDS:
            args += ["-e", f]
        r = self.ws.tshark(args)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        rows = [dict(zip(FIELDS, line.split("\t"))) for line in r.stdout.decode().splitlines()]
        return rows

    def assert_decoded(self, rows, requests, answered):
        """requests messages sent, answered of them with a response: a
        packet each, every one decoded, none malformed."""
        self.assertEqual(len([r for r in rows if r["iccheci.direction"] == "0"]), requests, rows)
        self.assertEqual(len([r for r in rows if r["iccheci.direction"] == "1"]), answered, rows)
        for r in rows:
            self.assertEqual(r["_ws.malformed"], "", r)
            self.assertNotIn("Malformed", r["_ws.expert.message"], r)
            self.assertNotEqual(r["_ws.col.Info"], "", r)
            self.assertNotEqual(r["iccheci.command"] + r["_ws.col.Info"], "", r)

    def capture_run(self, sim, command, name, extra=()):
        """tshark -i iccheci-run with the command line given by -o, against
        sim; the capture ends with the program. Returns the capture's path."""
        out = self.path(name)
        r = self.ws.tshark(["-i", "iccheci-run", "-o", "extcap.iccheci_run.command:" + command,
                            "-o", "extcap.iccheci_run.workdir:" + self.tmp, "-w", out] +
                           list(extra), env=sim.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(os.path.exists(out), r.stderr.decode())
        return out

    # ---- The tests

    def test_tshark_lists_both_interfaces(self):
        r = self.ws.tshark(["-D"])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        listed = r.stdout.decode()
        print("\ntshark -D (the iccheci lines):\n" +
              "".join(l + "\n" for l in listed.splitlines() if "iccheci" in l), file=sys.stderr)
        self.assertRegex(listed, r"\d+\. iccheci-run \(iccheci: run a program")
        self.assertRegex(listed, r"\d+\. iccheci-sim \(iccheci: watch the exchanges")

    def test_a_c_host_live_and_as_it_writes_the_capture_itself(self):
        with self.sim() as sim:
            live = self.capture_run(sim, " ".join(self.host("--rounds", "2")),
                                    "c-host-live.pcapng")
            live_runtime = sim.runtime
        # Six calls a round, the clock enables awaiting no answer.
        self.assert_decoded(self.decode(live), requests=12, answered=10)
        own = self.path("c-host-own.pcapng")
        with self.sim() as sim:
            r = run(self.host("--rounds", "2", "--set-capture", own),
                    env=dict(os.environ, **sim.env))
            own_runtime = sim.runtime
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        a_if, a = packets(read(live))
        b_if, b = packets(read(own))
        # The same but for the stub pipe's path, in each run's runtime
        # directory.
        self.assertEqual([(n, d.replace(live_runtime, "RUNTIME")) for n, d in a_if],
                         [(n, d.replace(own_runtime, "RUNTIME")) for n, d in b_if])
        self.assertEqual(a, b)
        self.assertEqual(len(a), 22)

    def test_a_python_script_live(self):
        script = os.path.join(ARGS.source, "tests", "extcap", "host.py")
        with self.sim() as sim:
            live = self.capture_run(sim, "/usr/bin/python3 " + script, "python-live.pcapng",
                                    ["-o", "extcap.iccheci_run.output:" + self.path("py.out")])
        self.assertIn("get-debug-data", read(self.path("py.out"), "r"))
        self.assert_decoded(self.decode(live), requests=4, answered=4)

    def test_icctool_batch_live_with_its_info_column(self):
        batch = self.path("batch.txt")
        with open(batch, "w") as f:
            f.write("get-profile\nset-profile 3\nget-profile\n"
                    "set-clock-enables 0x0f 0 --no-response\nget-clock-enables-mask --query 1\n"
                    "read-registers --hex 1400000008000000000000000c00000000000000\n")
        # Printed as it comes, the way one watches a live capture.
        with self.sim() as sim:
            r = self.ws.tshark(["-i", "iccheci-run", "-o",
                                "extcap.iccheci_run.command:icctool batch " + batch, "-T",
                                "fields", "-e", "_ws.col.Info", "-e", "_ws.malformed"],
                               env=sim.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        lines = r.stdout.decode().splitlines()
        print("\nlive info column (icctool batch through iccheci-run):\n" +
              "".join("  " + l + "\n" for l in lines), file=sys.stderr)
        self.assertEqual(len(lines), 11, lines)
        self.assertTrue(all(l.split("\t")[1:] in ([], [""]) for l in lines), lines)
        self.assertIn("get-profile → profile 3", [l.split("\t")[0] for l in lines])

    def test_iccsim_live_while_a_host_runs_against_it(self):
        # iccheci-sim starts its own iccsim on the stub pipe.
        runtime = tempfile.mkdtemp(prefix="runtime-", dir=self.tmp)
        env = dict(self.env, XDG_RUNTIME_DIR=runtime)
        out = self.path("sim-live.pcapng")
        stop = threading.Event()
        ran = []

        def host():
            while not stop.is_set():
                if os.path.exists(os.path.join(runtime, "heci")):
                    r = run([os.path.join(self.bin, "icctool"), "get-profile"],
                            env=dict(os.environ, **env))
                    ran.append(r.returncode)
                time.sleep(0.05)

        t = threading.Thread(target=host)
        t.start()
        try:
            r = self.ws.tshark(["-i", "iccheci-sim", "-a", "duration:3", "-w", out], env=env)
        finally:
            stop.set()
            t.join(LONG)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        answered = ran.count(0)
        self.assertGreater(answered, 0, "no icctool call got through: %s" % ran)
        rows = self.decode(out)
        requests = len([x for x in rows if x["iccheci.direction"] == "0"])
        # The calls made while the capture ran, and only those: some before
        # it was up and after it ended did not get through.
        self.assertGreaterEqual(requests, 1)
        self.assertLessEqual(requests, answered)
        self.assert_decoded(rows, requests=requests, answered=requests)
        self.assertFalse(os.path.exists(os.path.join(runtime, "heci")),
                         "iccsim still serves after the capture stopped")

    def test_stopping_the_capture_stops_the_program(self):
        pidfile = self.path("host.pid")
        command = "echo $$ > %s; exec %s" % (pidfile, " ".join(
            self.host("--forever", "--pause-ms", "100")))
        out = self.path("stopped.pcapng")
        with self.sim() as sim:
            r = self.ws.tshark(["-i", "iccheci-run", "-o", "extcap.iccheci_run.command:" + command,
                                "-a", "duration:2", "-w", out], env=sim.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        pid = int(read(pidfile, "r"))
        deadline = time.monotonic() + LONG
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the program outlived the capture")
        self.assertGreater(len(packets(read(out))[1]), 0)

    def test_the_installed_dissector_and_a_copy_given_with_x(self):
        with self.sim() as sim:
            live = self.capture_run(sim, " ".join(self.host()), "twice.pcapng")
        lua = os.path.join(ARGS.source, "tools", "wireshark", "iccheci.lua")
        r = self.ws.tshark(["-X", "lua_script:" + lua, "-r", live])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertNotIn(b"Lua", r.stderr)
        self.assertIn("get-profile → profile", r.stdout.decode())

    def test_a_capture_filter_is_refused_with_a_clear_message(self):
        r = self.ws.tshark(["-i", "iccheci-run", "-o", "extcap.iccheci_run.command:true",
                            "-f", "tcp port 80", "-a", "duration:1"], env=self.env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("takes no capture filter", (r.stdout + r.stderr).decode())


class Protocol(unittest.TestCase):
    """The extcap's answers to Wireshark, asked directly."""

    def extcap(self, *args, **kw):
        return run([os.path.join(ARGS.build, "bin", "iccheci-extcap")] + list(args), **kw)

    def test_interfaces_with_or_without_a_version(self):
        for version in (["--extcap-version"], ["--extcap-version=4.0"], ["--extcap-version", "4.0"], []):
            r = self.extcap("--extcap-interfaces", *version)
            self.assertEqual(r.returncode, 0, (version, r.stderr))
            lines = r.stdout.decode().splitlines()
            self.assertRegex(lines[0], r"^extcap \{version=\d+\.\d+\.\d+\}")
            self.assertEqual([l.split("}")[0] for l in lines[1:]],
                             ["interface {value=iccheci-run", "interface {value=iccheci-sim"])

    def test_dlts_and_config_of_each_interface(self):
        for interface, calls in (("iccheci-run", ["--command", "--workdir", "--output"]),
                                 ("iccheci-sim", ["--sim-channel", "--sim-state", "--sim-faults",
                                                  "--output"])):
            r = self.extcap("--extcap-interface", interface, "--extcap-dlts")
            self.assertEqual(r.stdout.decode().split("}")[0], "dlt {number=147")
            r = self.extcap("--extcap-interface", interface, "--extcap-config")
            self.assertEqual(r.returncode, 0)
            got = re.findall(r"^arg \{number=\d+\}\{call=([^}]*)\}", r.stdout.decode(), re.M)
            self.assertEqual(got, calls)

    def test_filters_and_bad_arguments(self):
        r = self.extcap("--extcap-interface", "iccheci-run", "--extcap-capture-filter", "")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        r = self.extcap("--extcap-interface", "iccheci-run", "--extcap-capture-filter", "udp")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"takes no capture filter", r.stdout)
        for args, text in ((["--extcap-interface", "eth0", "--extcap-dlts"], "the interfaces are"),
                           (["--extcap-interface", "iccheci-run", "--capture", "--fifo", "/tmp/f",
                             "--extcap-capture-filter", "udp"], "is refused"),
                           (["--extcap-interface", "iccheci-run", "--capture", "--fifo", "/tmp/f"],
                            "needs --command"),
                           (["--no-such-option"], "see iccheci-extcap --help")):
            r = self.extcap(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(text, r.stderr.decode(), args)
            self.assertEqual(r.stderr.decode().count("\n"), 1, r.stderr)

    def test_a_capture_that_cannot_be_written_fails_and_says_why(self):
        # Wireshark's end gone ends a capture well; a write that fails for
        # any other reason is a failure, named in one line.
        for interface, extra in (("iccheci-run", ["--command", "true"]), ("iccheci-sim", [])):
            r = self.extcap("--extcap-interface", interface, "--capture", "--fifo", "/dev/full",
                            *extra)
            self.assertEqual(r.returncode, 1, (interface, r.stderr))
            self.assertEqual(r.stderr.decode(), "iccheci-extcap: cannot write to Wireshark's "
                             "FIFO \"/dev/full\": No space left on device (errno 28)\n")


class Direct(unittest.TestCase):
    """The extcap run as Wireshark runs it, with a FIFO of the test's: a
    stop on SIGTERM and an idle capture's CPU time; and the tap's faults in a
    host process."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="iccheci-extcap-direct-")
        cls.bin = os.path.join(ARGS.build, "bin")
        cls.runtime = os.path.join(cls.tmp, "runtime")
        os.makedirs(cls.runtime, mode=0o700)
        cls.env = dict(os.environ, XDG_RUNTIME_DIR=cls.runtime)
        cls.env.pop("ICCHECI_CAPTURE", None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_extcap(self, name, command):
        """The extcap on a FIFO that a thread of the test drains. Returns the
        process and a function that gives what was read once it ended."""
        fifo = os.path.join(self.tmp, name)
        os.mkfifo(fifo)
        got = []

        def read():
            with open(fifo, "rb") as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        return
                    got.append(chunk)

        t = threading.Thread(target=read)
        t.start()
        p = subprocess.Popen([os.path.join(self.bin, "iccheci-extcap"), "--capture",
                              "--extcap-interface", "iccheci-run", "--fifo", fifo,
                              "--command", command], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env)

        def result():
            t.join(LONG)
            return b"".join(got)

        return p, result

    def test_a_clean_stop_on_sigterm(self):
        pidfile = os.path.join(self.tmp, "sleeper.pid")
        p, result = self.start_extcap("stop.fifo", "echo $$ > %s; exec sleep 300" % pidfile)
        deadline = time.monotonic() + LONG
        while not os.path.exists(pidfile) or not read(pidfile, "r").strip():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        pid = int(read(pidfile, "r"))
        private = [d for d in os.listdir(self.runtime) if d.startswith("iccheci-extcap-")]
        self.assertEqual(len(private), 1)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=LONG)
        self.assertEqual(p.returncode, 0, err.decode())
        self.assertEqual(err, b"")
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the program outlived the capture")
        kinds = [k for k, _ in blocks(result())]
        self.assertEqual(kinds, [0x0A0D0D0A])
        self.assertEqual([d for d in os.listdir(self.runtime) if d.startswith("iccheci-extcap-")],
                         [], "the private directory is left")

    def test_an_idle_capture_sleeps(self):
        # Three seconds with nothing to capture: the extcap waits in poll().
        p, result = self.start_extcap("idle.fifo", "sleep 3")
        t0 = time.monotonic()
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        p.stdout.close()
        p.stderr.close()
        result()
        cpu = usage.ru_utime + usage.ru_stime
        print("\nidle capture: %.3f s of CPU in %.2f s (%.1f%% of a core)" %
              (cpu, wall, 100 * cpu / wall), file=sys.stderr)
        self.assertEqual(p.returncode, 0)
        self.assertGreaterEqual(wall, 2.9)
        self.assertLess(cpu / wall, 0.05)

    # ---- The tap's faults, in a host process

    def host_lines(self, env, *args):
        with Sim(self.bin, self.tmp, env) as sim:
            r = run([os.path.join(self.bin, "capture_host"), "--rounds", "3"] + list(args),
                    env=sim.env)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        lines = r.stdout.decode().splitlines()
        calls = [l for l in lines if re.match(r"\d+ ", l)]
        return calls, [l for l in lines if l not in calls]

    def test_paths_that_cannot_take_a_capture_change_no_call(self):
        clean, trace = self.host_lines(self.env)
        self.assertEqual(trace, [])
        self.assertEqual(len(clean), 18)
        cases = [("/dev/full", 'IccSetCapture: writing "/dev/full": ERROR_DISK_FULL (0x70); '
                               'no capture'),
                 (self.tmp, 'IccSetCapture: could not open "%s": ERROR_ACCESS_DENIED (0x5); '
                            'no capture' % self.tmp),
                 (os.path.join(self.tmp, "no", "such", "dir", "x.pcapng"),
                  'IccSetCapture: could not open "%s": ERROR_FILE_NOT_FOUND (0x2); no capture'
                  % os.path.join(self.tmp, "no", "such", "dir", "x.pcapng"))]
        for path, line in cases:
            with self.subTest(path=path):
                calls, trace = self.host_lines(dict(self.env, ICCHECI_CAPTURE=path))
                self.assertEqual(calls, clean)
                self.assertEqual(trace, [line])

    def test_a_fifo_whose_reader_goes_away_mid_run(self):
        clean, _ = self.host_lines(self.env)
        fifo = os.path.join(self.tmp, "goes-away.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        sim = Sim(self.bin, self.tmp, self.env)
        self.addCleanup(sim.__exit__)
        host = subprocess.Popen([os.path.join(self.bin, "capture_host"), "--rounds", "3",
                                 "--pause-ms", "300"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(sim.env, ICCHECI_CAPTURE=fifo))
        # The first exchanges reach the reader (the section header is 48
        # bytes, an exchange with its interface some 200); then it goes.
        got = b""
        deadline = time.monotonic() + LONG
        while len(got) < 400 and time.monotonic() < deadline:
            try:
                got += os.read(reader, 65536)
            except BlockingIOError:
                time.sleep(0.01)
        os.close(reader)
        out, err = host.communicate(timeout=LONG)
        self.assertEqual(host.returncode, 0, err.decode())
        lines = out.decode().splitlines()
        calls = [l for l in lines if re.match(r"\d+ ", l)]
        self.assertEqual(calls, clean)
        self.assertEqual([l for l in lines if l not in calls],
                         ['IccSetCapture: writing "%s": ERROR_NO_DATA (0xE8); the capture is off'
                          % fifo])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(ARGS.build)
    ARGS.source = os.path.abspath(ARGS.source)
    if shutil.which("tshark") is None:
        sys.exit("extcap_test: tshark is missing (scripts/setup.sh installs it)")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
