"""The collection iccheci.firmware under Debian's ansible-playbook, for real.

A fleet of 16 hosts, each a local connection with its own runtime directory
and its own iccsim started from its own state file (four of them serve the
HECI device instead of the stub pipe), run with forks 8:

- the first run of a playbook that sets the profile, the clock enables and
  the lock list changes exactly the hosts and settings that differed, and
  each simulator then reads back (icctool --json) what the playbook asked;
  a second run changes nothing anywhere;
- --check --diff on fresh simulators: the diff of each setting is right, no
  simulator's log shows a write and every state is as it was;
- two hosts down and one whose firmware refuses fail with their messages,
  and the other 13 converge;
- facts of all 16 through a report template equal icctool --json;
- a simulator that stops answering fails its host in bounded time, on the
  stub pipe (the module's deadline) and on the device (the library's wait),
  and the play goes on; a module killed while blocked leaves nothing
  connected;
- the Python package or the library missing on the managed host: a message
  that says what to install;
- iccheci_command: its commands, always changed, skipped in check mode;
  iccheci_clock_enables without a read back: it writes every time;
- ansible-doc renders every module; ansible-test sanity runs what it can
  offline.

Run by ctest (entry ansible_fleet) with ICC_SOURCE_DIR, ICC_BUILD_DIR,
ICCSIM, ICCTOOL, ICCHECI_LIBRARY and ICC_VERSION set. The PLAY RECAP lines and
the failing hosts' messages are written to
$ICC_BUILD_DIR/ansible/fleet_test_output.txt.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

SOURCE = os.environ["ICC_SOURCE_DIR"]
BUILD = os.environ["ICC_BUILD_DIR"]
ICCSIM = os.environ["ICCSIM"]
ICCTOOL = os.environ["ICCTOOL"]
LIBRARY = os.environ["ICCHECI_LIBRARY"]
VERSION = os.environ["ICC_VERSION"]
HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOKS = os.path.join(HERE, "playbooks")
MODULES = ("iccheci_facts", "iccheci_profile", "iccheci_clock_enables", "iccheci_register_lock",
           "iccheci_command")
OUTPUT = os.path.join(BUILD, "ansible", "fleet_test_output.txt")
# Every run is bounded; none of them should take more than a few seconds.
RUN_LIMIT_S = 120

# What converge.yml asks for.
WANTED_PROFILE = 2
WANTED_ENABLES = (0x000000FF, 0x00000001)
WANTED_LOCKS = {0x38, 0x3C}
TASKS = {"profile": "Select the profile", "enables": "Set the clock enables",
         "locks": "Set the register lock list"}
WRITES = ("set-profile", "set-clock-enables", "set-lock-list", "write-registers",
          "write-uob-record", "end-of-post")

# The fleet: each host's channel, its profile, clock enables and lock list
# (iccsim's state file keys), and which of the three settings differ from
# what converge.yml asks for. The built-in state (profile 0, enables 0xf 0,
# mask 0xff 0x1, lock list 0x3c) gives the rest; the capabilities differ on
# every host, so that the facts tell the hosts apart.
HOSTS = [
    # name   channel   profile enables       lock_list     extra state           differs
    ("h01", "stub",   2, "0xff 0x1", "0x38 0x3c", {},                       set()),
    ("h02", "stub",   0, "0xff 0x1", "0x38 0x3c", {},                       {"profile"}),
    ("h03", "stub",   2, "0x0f 0x0", "0x38 0x3c", {},                       {"enables"}),
    ("h04", "stub",   2, "0xff 0x1", "0x3c",      {},                       {"locks"}),
    ("h05", "stub",   0, "0x0f 0x0", "0x3c",      {},                       {"profile", "enables", "locks"}),
    ("h06", "stub",   2, "0xff 0x1", "0x3c 0x38", {},                       set()),  # the same set
    ("h07", "device", 2, "0xff 0x1", "0x38 0x3c", {},                       set()),
    ("h08", "device", 1, "0xff 0x1", "0x38 0x3c", {},                       {"profile"}),
    ("h09", "stub",   2, "0x00 0x0", "",          {},                       {"enables", "locks"}),
    ("h10", "stub",   3, "0x01 0x1", "0x38 0x3c", {},                       {"profile", "enables"}),
    ("h11", "stub",   2, "0xff 0x1", "",          {},                       {"locks"}),
    ("h12", "stub",   2, "0xff 0x1", "0x38 0x3c", {"profiles": "8"},        set()),
    ("h13", "stub",   3, "0xff 0x1", "0x38 0x3c", {},                       {"profile"}),
    ("h14", "stub",   2, "0xff 0x1", "0x38 0x3c", {"lock_list_high": "5"},  set()),
    ("h15", "device", 0, "0x0f 0x0", "0x3c",      {},                       {"profile", "enables", "locks"}),
    ("h16", "device", 2, "0x0f 0x1", "0x38 0x3c", {},                       {"enables"}),
]
NAMES = [h[0] for h in HOSTS]


def note(title, lines):
    """Appends what the closing note quotes to OUTPUT."""
    with open(OUTPUT, "a", encoding="utf-8") as f:
        f.write("== %s\n" % title)
        for line in lines:
            f.write(line.rstrip() + "\n")


def default_state():
    out = subprocess.run([ICCSIM, "--print-default-state"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    state = {}
    for line in out.splitlines():
        if "=" in line and not line.lstrip().startswith("#"):
            key, value = line.split("=", 1)
            state[key.strip()] = value.strip()
    return state


def guid_of(index):
    return "{135FEC96-EDF9-4043-B130-1CE9B171EB%02X}" % index


class Host:
    """One host of the fleet: its runtime directory, state and simulator."""

    def __init__(self, root, index, name, channel, profile, enables, locks, extra, differs):
        self.index, self.name, self.channel, self.differs = index, name, channel, differs
        self.dir = os.path.join(root, name)
        self.runtime_dir = os.path.join(self.dir, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.state_file = os.path.join(self.dir, "state")
        self.log = os.path.join(self.dir, "iccsim.log")
        self.guid = guid_of(index) if channel == "device" else None
        self.initial = dict(profile=profile, enables=tuple(int(w, 0) for w in enables.split()),
                            locks=[int(e, 0) for e in locks.split()])
        state = dict(BASE_STATE)
        state.update(profile=str(profile), clock_enables=enables, lock_list=locks,
                     capabilities="0x%04x 0x0002 0x00000003 0x%08x" % (0x10 + index,
                                                                       1000000 * index))
        if self.guid:
            state["client_guid"] = self.guid
        state.update(extra)
        with open(self.state_file, "w", encoding="utf-8") as f:
            for key, value in state.items():
                f.write("%s = %s\n" % (key, value))
        self.proc = None

    def env(self):
        return dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir)

    def start(self, faults=()):
        args = [ICCSIM, "--state", self.state_file]
        if self.channel == "device":
            args.append("--device")
        for fault in faults:
            args += ["--fault", fault]
        with open(self.log, "w", encoding="utf-8") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=self.env())

    def wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if "ready" in self.log_text():
                return
            if self.proc.poll() is not None:
                pytest.fail("iccsim of %s exited with %s: %s"
                            % (self.name, self.proc.returncode, self.log_text()))
            time.sleep(0.02)
        pytest.fail("iccsim of %s was not ready within 30 s: %s" % (self.name, self.log_text()))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def requests(self):
        """The command of every request the simulator logged, in order."""
        return re.findall(r"\] request \d+ bytes, ([a-z-]+)", self.log_text())

    def icctool(self, *lines):
        """Runs the lines as one icctool --json batch; returns the objects."""
        args = [ICCTOOL, "--json"]
        if self.guid:
            args += ["--client", self.guid]
        r = subprocess.run(args + ["batch", "-"], input="\n".join(lines) + "\n",
                           capture_output=True, text=True, env=self.env(), timeout=60)
        objects = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        assert r.returncode == 0 and len(objects) == len(lines), \
            "icctool on %s: exit %d: %s %s" % (self.name, r.returncode, r.stdout, r.stderr)
        return objects

    def read_state(self):
        profile, enables, locks = self.icctool("get-profile", "get-clock-enables-mask --query 1",
                                               "get-lock-list")
        return dict(profile=profile["profile"], enables=(enables["mask_word1"],
                                                         enables["mask_word2"]),
                    locks=locks["entries"])

    def inventory_vars(self):
        v = dict(icc_runtime_dir=self.runtime_dir, icc_channel=self.channel,
                 icc_environment=dict(PYTHONPATH=os.path.join(SOURCE, "python"),
                                      ICCHECI_LIBRARY=LIBRARY))
        if self.guid:
            v["icc_client_guid"] = self.guid
        return v


BASE_STATE = {}


class Fleet:
    """A set of hosts with their simulators, an inventory and ansible.cfg."""

    def __init__(self, root, collections, layouts, down=(), faults=None, host_vars=None):
        self.root = root
        os.makedirs(root)
        self.hosts = [Host(root, i + 1, *layout) for i, layout in enumerate(layouts)]
        self.by_name = dict((h.name, h) for h in self.hosts)
        faults = faults or {}
        for h in self.hosts:
            if h.name not in down:
                h.start(faults.get(h.name, ()))
        for h in self.hosts:
            if h.proc is not None:
                h.wait_ready()
        inventory = dict(fleet=dict(hosts={}, vars=dict(ansible_connection="local",
                                                        ansible_python_interpreter="/usr/bin/python3")))
        for h in self.hosts:
            v = h.inventory_vars()
            v.update((host_vars or {}).get(h.name, {}))
            inventory["fleet"]["hosts"][h.name] = v
        self.inventory = os.path.join(root, "inventory.json")
        with open(self.inventory, "w", encoding="utf-8") as f:
            json.dump(inventory, f, indent=1)
        home = os.path.join(root, "ansible-home")
        os.makedirs(home)
        self.cfg = os.path.join(root, "ansible.cfg")
        with open(self.cfg, "w", encoding="utf-8") as f:
            f.write("[defaults]\nforks = 8\nhost_key_checking = false\nretry_files_enabled = false\n"
                    "callbacks_enabled = fleet_record\ncallback_plugins = %s\n"
                    "collections_path = %s\nlocal_tmp = %s/tmp\nremote_tmp = %s/remote\n"
                    "interpreter_python = /usr/bin/python3\nnocows = true\n"
                    "[connection]\npipelining = true\n"
                    % (os.path.join(HERE, "callback_plugins"), collections, home, home))
        self.home = home
        self.runs = 0

    def stop(self):
        for h in self.hosts:
            h.stop()

    def play(self, playbook, *args, extra_vars=None, limit_s=RUN_LIMIT_S):
        """Runs ansible-playbook; returns (exit code, output, record, seconds)."""
        self.runs += 1
        record = os.path.join(self.root, "record-%d.json" % self.runs)
        env = dict((k, v) for k, v in os.environ.items()
                   if not k.startswith("ANSIBLE_") and k not in ("PYTHONPATH", "ICCHECI_LIBRARY"))
        env.update(ANSIBLE_CONFIG=self.cfg, ANSIBLE_HOME=self.home, FLEET_RECORD=record,
                   ANSIBLE_FORCE_COLOR="0", ANSIBLE_NOCOLOR="1")
        cmd = ["ansible-playbook", "-i", self.inventory, "--forks", "8",
               os.path.join(PLAYBOOKS, playbook)] + list(args)
        if extra_vars:
            cmd += ["-e", json.dumps(extra_vars)]
        started = time.monotonic()
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=limit_s,
                           stdin=subprocess.DEVNULL)
        took = time.monotonic() - started
        with open(record, encoding="utf-8") as f:
            rec = json.load(f)
        return r.returncode, r.stdout + r.stderr, rec, took


@pytest.fixture(scope="session")
def collections(tmp_path_factory):
    """The collection as a user gets it: built into a tarball by
    build_collection.py, installed by ansible-galaxy and verified."""
    global BASE_STATE  # pylint: disable=global-statement
    BASE_STATE = default_state()
    os.makedirs(os.path.dirname(OUTPUT), exist_ok=True)
    with open(OUTPUT, "w", encoding="utf-8"):
        pass
    top = str(tmp_path_factory.mktemp("collection"))
    r = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "ansible", "build_collection.py"),
                        "--version", VERSION, "--output", os.path.join(top, "dist")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    tarball = os.path.join(top, "dist", "iccheci-firmware-%s.tar.gz" % VERSION)
    assert r.stdout.strip() == tarball
    env = dict(os.environ, ANSIBLE_HOME=os.path.join(top, "home"))
    path = os.path.join(top, "installed")
    r = subprocess.run(["ansible-galaxy", "collection", "install", "-p", path, tarball],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    env["ANSIBLE_COLLECTIONS_PATH"] = path
    r = subprocess.run(["ansible-galaxy", "collection", "verify", "--offline", "iccheci.firmware"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and "iccheci.firmware:%s" % VERSION in r.stdout, r.stdout + r.stderr
    with open(os.path.join(path, "ansible_collections", "iccheci", "firmware", "MANIFEST.json"),
              encoding="utf-8") as f:
        assert json.load(f)["collection_info"]["version"] == VERSION
    return path


@pytest.fixture
def make_fleet(collections):
    """Starts fleets of simulators (in a short directory: the device's socket
    path must fit sun_path) and stops them all at the end of the test."""
    made = []
    root = tempfile.mkdtemp(prefix="icf.", dir="/tmp")

    def make(layouts=HOSTS, **kwargs):
        fleet = Fleet(os.path.join(root, str(len(made))), collections, layouts, **kwargs)
        made.append(fleet)
        return fleet

    yield make
    for fleet in made:
        fleet.stop()
    shutil.rmtree(root, ignore_errors=True)


def recap(output):
    """The PLAY RECAP lines of a run's output."""
    lines = output.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("PLAY RECAP"))
    return [re.sub(r"\s+", " ", line).strip() for line in lines[at + 1:] if line.strip()]


def results_of(rec, task):
    return dict((r["host"], r) for r in rec["results"] if r["task"] == task)


def changed_settings(rec, host):
    return set(k for k, task in TASKS.items()
               if results_of(rec, task).get(host, {}).get("result", {}).get("changed"))


def assert_converged(host):
    got = host.read_state()
    assert got["profile"] == WANTED_PROFILE, host.name
    assert got["enables"] == WANTED_ENABLES, host.name
    assert set(got["locks"]) == WANTED_LOCKS, host.name


def test_first_run_changes_what_differed_and_the_second_run_nothing(make_fleet):
    fleet = make_fleet()
    rc, out, rec, took = fleet.play("converge.yml")
    note("first run (%.1f s)" % took, recap(out))
    assert rc == 0, out
    for h in fleet.hosts:
        assert changed_settings(rec, h.name) == h.differs, (h.name, out)
        s = rec["stats"][h.name]
        assert (s["ok"], s["changed"], s["failures"], s["unreachable"]) == (3, len(h.differs), 0, 0)
        assert_converged(h)
        # A write went out only for what differed, once.
        writes = [r for r in h.requests() if r in WRITES]
        assert sorted(writes) == sorted({"profile": "set-profile", "enables": "set-clock-enables",
                                         "locks": "set-lock-list"}[k] for k in h.differs), h.name
    # The lock list keeps the high bits it had (h14) and follows the order given.
    assert fleet.by_name["h14"].icctool("get-lock-list")[0]["head_word"] >> 16 == 5
    assert fleet.by_name["h11"].read_state()["locks"] == [0x3C, 0x38]

    rc, out, rec, took = fleet.play("converge.yml")
    note("second run (%.1f s)" % took, recap(out))
    assert rc == 0, out
    for h in fleet.hosts:
        s = rec["stats"][h.name]
        assert (s["ok"], s["changed"], s["failures"]) == (3, 0, 0), (h.name, out)
        assert "changed=0" in [line for line in recap(out) if line.startswith(h.name)][0]
    writes = sum(len([r for r in h.requests() if r in WRITES]) for h in fleet.hosts)
    assert writes == sum(len(h.differs) for h in fleet.hosts)  # none since the first run


def test_check_diff_shows_each_change_and_writes_nothing(make_fleet):
    fleet = make_fleet()
    rc, out, rec, took = fleet.play("converge.yml", "--check", "--diff")
    note("check run, --check --diff (%.1f s)" % took, recap(out))
    assert rc == 0, out
    for h in fleet.hosts:
        assert changed_settings(rec, h.name) == h.differs, (h.name, out)
        profile = results_of(rec, TASKS["profile"])[h.name]["result"]["diff"]
        assert profile["before"] == {"profile": h.initial["profile"]}
        assert profile["after"] == {"profile": WANTED_PROFILE if "profile" in h.differs
                                    else h.initial["profile"]}
        enables = results_of(rec, TASKS["enables"])[h.name]["result"]["diff"]
        hexed = lambda words: dict(word1="0x%08x" % words[0], word2="0x%08x" % words[1])
        assert enables["before"] == hexed(h.initial["enables"])
        assert enables["after"] == hexed(WANTED_ENABLES if "enables" in h.differs
                                         else h.initial["enables"])
        locks = results_of(rec, TASKS["locks"])[h.name]["result"]["diff"]
        assert locks["before"]["entries"] == ["0x%x" % e for e in sorted(set(h.initial["locks"]))]
        assert locks["after"]["entries"] == ["0x%x" % e for e in sorted(
            WANTED_LOCKS if "locks" in h.differs else set(h.initial["locks"]))]
        # Only reads went out, one per task, and nothing changed.
        assert h.requests() == ["get-profile", "get-clock-enables-mask", "get-lock-list"], \
            (h.name, h.log_text())
        assert h.read_state() == h.initial, h.name
    # The diff is shown in the output as well.
    assert "+    \"profile\": 2" in out


def test_hosts_down_or_refusing_fail_alone(make_fleet):
    fleet = make_fleet(down=("h05", "h15"), faults={"h02": ["set-profile:status=9"]})
    rc, out, rec, took = fleet.play("converge.yml")
    note("two hosts down (h05 stub, h15 device), one refusing (h02) (%.1f s)" % took, recap(out))
    assert rc == 2, out  # some hosts failed
    failed = dict((r["host"], r["result"]) for r in rec["results"] if r["status"] == "failed")
    assert sorted(failed) == ["h02", "h05", "h15"], out
    note("the failing hosts' messages", ["%s: %s" % (n, failed[n]["msg"]) for n in sorted(failed)])
    h05, h15 = fleet.by_name["h05"], fleet.by_name["h15"]
    assert failed["h05"]["msg"] == (
        "HeciChannelOpenStub: IccLibPipeOpenError (0x20000001): could not open the stub pipe "
        "%s/heci; is iccsim running, with the same XDG_RUNTIME_DIR?" % h05.runtime_dir)
    assert failed["h15"]["msg"].startswith("HeciChannelOpen: IccLibError (0x20000000): could not "
                                           "open a HECI device of interface")
    assert h15.runtime_dir in failed["h15"]["msg"] and h15.guid in failed["h15"]["msg"]
    assert failed["h02"]["msg"] == ("the firmware refused IccHeciSetProfileCmd (set-profile 2): "
                                    "IccStatus 0x09 (AfterEndOfPost)")
    assert failed["h02"]["failure"]["icc_status"] == 9
    assert failed["h02"]["failure"]["icc_status_name"] == "AfterEndOfPost"
    assert failed["h05"]["failure"]["lib_status_name"] == "IccLibPipeOpenError"
    for name in ("h02", "h05", "h15"):
        s = rec["stats"][name]
        assert (s["ok"], s["failures"]) == (0, 1), name
    # The refusing host is left as it was: the later tasks did not run on it.
    assert fleet.by_name["h02"].read_state()["profile"] == 0
    converged = [h for h in fleet.hosts if h.name not in failed]
    assert len(converged) == 13
    for h in converged:
        assert rec["stats"][h.name]["failures"] == 0
        assert_converged(h)


def parse_report(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            (host, kind, client, library, profile, flag, nibble, caps, mask, locks,
             high) = line.split()
            selected, byte = profile.split("/")
            first, second, bits, word = caps.split(",")
            rows[host] = dict(
                kind=kind, client=None if client == "-" else client, library=library,
                profile=int(selected), profile_byte=int(byte), profile_flag=int(flag),
                profile_nibble=int(nibble), capability_pair_low=int(first, 16),
                capability_pair_high=int(second, 16), capability_bits=int(bits),
                capability_word=int(word, 16), mask=tuple(int(w, 16) for w in mask.split(",")),
                locks=[] if locks == "-" else [int(e, 16) for e in locks.split(",")],
                high=int(high))
    return rows


def test_facts_of_every_host_in_a_report_equal_icctool(make_fleet):
    fleet = make_fleet()
    report = os.path.join(fleet.root, "report.txt")
    rc, out, rec, _ = fleet.play("facts.yml", extra_vars=dict(report_file=report))
    assert rc == 0, out
    rows = parse_report(report)
    assert sorted(rows) == NAMES
    for h in fleet.hosts:
        row = rows[h.name]
        version = subprocess.run([ICCTOOL, "--json", "--version"], capture_output=True, text=True,
                                 timeout=60, env=h.env())
        profile, caps, mask, locks = h.icctool("get-profile", "get-clock-capabilities",
                                               "get-clock-enables-mask", "get-lock-list")
        assert row["library"] == json.loads(version.stdout)["library_version"] == VERSION
        assert (row["kind"], row["client"]) == (h.channel, h.guid)
        for key in ("profile", "profile_byte", "profile_flag", "profile_nibble"):
            assert row[key] == profile[key], (h.name, key)
        for key in ("capability_pair_low", "capability_pair_high", "capability_bits",
                    "capability_word"):
            assert row[key] == caps[key], (h.name, key)
        assert row["mask"] == (mask["mask_word1"], mask["mask_word2"])
        assert row["locks"] == locks["entries"]
        assert row["high"] == locks["head_word"] >> 16
        assert row["capability_pair_low"] == 0x10 + h.index  # the host's own simulator
        # The facts themselves, beyond the report.
        facts = results_of(rec, "Gather the facts")[h.name]["result"]["ansible_facts"]["iccheci"]
        assert facts["clock_capabilities"]["pair"] == caps["capability_pair"]
        assert facts["channel"]["stub_pipe"] == (
            None if h.guid else os.path.join(h.runtime_dir, "heci"))
        assert not [r for r in h.requests() if r in WRITES]


def test_a_stalled_simulator_fails_its_host_in_bounded_time(make_fleet):
    layouts = [("t1", "stub", 0, "0x0f 0x0", "0x3c", {}, set()),
             ("t2", "stub", 0, "0x0f 0x0", "0x3c", {}, set()),
             ("t3", "device", 0, "0x0f 0x0", "0x3c", {}, set()),
             ("t4", "stub", 0, "0x0f 0x0", "0x3c", {}, set())]
    # timeout_ms 500: each module's deadline is 3 x 2 x 0.5 s + 2 s = 5 s.
    fleet = make_fleet(layouts, faults={"t1": ["get-profile:drop"], "t2": ["set-profile:drop"],
                                      "t3": ["get-profile:drop"]},
                       host_vars=dict((n, dict(icc_timeout_ms=500)) for n in ("t1", "t2", "t3")))
    rc, out, rec, took = fleet.play("converge.yml")
    note("stalled simulators (%.1f s)" % took, recap(out) + [
        "%s: %s" % (r["host"], r["result"]["msg"]) for r in rec["results"]
        if r["status"] == "failed"])
    assert rc == 2, out
    failed = dict((r["host"], r["result"]) for r in rec["results"] if r["status"] == "failed")
    assert sorted(failed) == ["t1", "t2", "t3"], out
    assert re.match(r"timed out after \d+\.\d s: no answer from the firmware over the stub pipe "
                    r"\S+/t1/run/heci within the module's time limit .*, during: get-profile;",
                    failed["t1"]["msg"]), failed["t1"]["msg"]
    assert "A write had been sent (set-profile 2): its effect is unknown." in failed["t2"]["msg"]
    assert failed["t2"]["failure"]["writes_sent"] == ["set-profile 2"]
    # The device path ends its wait itself, after timeout_ms.
    assert failed["t3"]["msg"].startswith("IccHeciGetProfileCmd: IccLibReceiveError (0x20000005) "
                                          "over the HECI device, firmware client {"), failed["t3"]
    assert failed["t3"]["failure"]["kind"] == "library"
    assert_converged(fleet.by_name["t4"])
    # Bounded: each stalled host waits its 5 s once, at the same time as the others.
    assert took < 60, took


# A module process killed from outside (by its user, or by Ansible) while its
# conversation is blocked on the stub pipe: the child holding the channel
# dies with it, so nothing is left connected to the simulator.
KILLED_MODULE = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import Conversation

class Module:
    params = dict(channel="stub", client_guid=None, timeout_ms=600000, runtime_dir=sys.argv[2])
    check_mode = False
    def fail_json(self, **kw):
        print("FAILED", kw, flush=True)
        sys.exit(1)

Conversation(Module(), exchanges=1).run(lambda ch, step: ch.get_profile().profile)
"""


def test_a_killed_module_leaves_no_exchange_behind(make_fleet, collections):
    fleet = make_fleet([("k1", "stub", 0, "0x0f 0x0", "0x3c", {}, set())],
                       faults={"k1": ["get-profile:drop"]})
    h = fleet.hosts[0]
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python"), ICCHECI_LIBRARY=LIBRARY)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", KILLED_MODULE, collections, h.runtime_dir],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while h.requests() != ["get-profile"]:
            assert proc.poll() is None, proc.stdout.read()
            assert time.monotonic() < deadline, h.log_text()
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 30
    while "client disconnected" not in h.log_text():
        assert time.monotonic() < deadline, "the blocked exchange outlived its module: " + \
            h.log_text()
        time.sleep(0.05)


def test_missing_package_or_library_says_what_to_install(make_fleet):
    layouts = [("m1", "stub", 0, "0x0f 0x0", "0x3c", {}, set()),
             ("m2", "stub", 0, "0x0f 0x0", "0x3c", {}, set())]
    fleet = make_fleet(layouts, host_vars=dict(
        m1=dict(icc_environment=dict(ICCHECI_LIBRARY=LIBRARY)),
        m2=dict(icc_environment=dict(PYTHONPATH=os.path.join(SOURCE, "python"),
                                     ICCHECI_LIBRARY="/nonexistent/libiccheci.so.0"))))
    rc, out, rec, _ = fleet.play("converge.yml")
    assert rc == 2
    failed = dict((r["host"], r["result"]) for r in rec["results"] if r["status"] == "failed")
    assert "Traceback" not in out
    assert failed["m1"]["msg"].startswith("the Python package iccheci is not installed for ")
    assert "python3-iccheci" in failed["m1"]["msg"]
    assert failed["m2"]["msg"].startswith("the iccheci library could not be loaded (iccheci: "
                                          "cannot load /nonexistent/libiccheci.so.0")
    assert "libiccheci0" in failed["m2"]["msg"] and "ICCHECI_LIBRARY" in failed["m2"]["msg"]
    for h in fleet.hosts:
        assert h.requests() == []
    note("missing package and library", ["%s: %s" % (n, failed[n]["msg"]) for n in sorted(failed)])


def test_command_sends_every_time_and_is_skipped_in_check_mode(make_fleet):
    layouts = [("c1", "stub", 0, "0x0f 0x0", "0x3c", {}, set()),
             ("c2", "device", 0, "0x0f 0x0", "0x3c", {}, set())]
    fleet = make_fleet(layouts)
    rc, out, rec, _ = fleet.play("command.yml")
    assert rc == 0, out
    by_task = lambda task: results_of(rec, task)
    for h in fleet.hosts:
        regs = by_task("Read two registers")[h.name]["result"]
        assert regs["changed"] is True
        assert regs["result"]["registers"] == [dict(address=0x08, value=0x12345678),
                                               dict(address=0x0C, value=0x0000FFFF)]
        wrote = by_task("Write a register")[h.name]["result"]
        assert wrote["result"] == dict(response_examined=True, write_result=1)
        again = by_task("Read it back")[h.name]["result"]["result"]["registers"]
        assert again == [dict(address=0x10, value=0x1234)]
        record = by_task("Read a record")[h.name]["result"]["result"]["data"]
        assert record == "0c0000001122334455667788"
        skipped = by_task("End of POST, in check mode")[h.name]
        assert skipped["status"] == "skipped"
        assert "does not support check mode" in skipped["result"]["msg"]
        first, second = [r["result"]["result"]["result"] for r in rec["results"]
                         if r["host"] == h.name and r["task"].startswith("End of POST, ")
                         and r["status"] == "ok"]
        assert (first, second) == (0, 1)
        refused = by_task("A register that does not exist")[h.name]["result"]
        assert refused["msg"] == ("the firmware refused IccHeciReadRegistersCmd (read-registers): "
                                  "IccStatus 0x07 (NoSuchRegister)")
        assert h.requests() == ["read-registers", "write-registers", "read-registers",
                                "get-record", "end-of-post", "end-of-post", "read-registers"]
        assert rec["stats"][h.name]["changed"] == 6


def test_clock_enables_without_read_back_always_write(make_fleet):
    fleet = make_fleet([("u1", "stub", 0, "0x0f 0x0", "0x3c", {}, set())])
    rc, out, rec, _ = fleet.play("unread.yml")
    assert rc == 0, out
    first, again, checked = [results_of(rec, t)["u1"]["result"] for t in (
        "Write the enables", "Write the same enables again", "The same in check mode")]
    for r in (first, again):
        assert r["changed"] is True and r["previous"] is None and r["read_back"] is False
        assert r["enables"] == dict(word1=0x0F, word2=0)
    assert checked["changed"] is True and checked["enables"] is None
    assert checked["diff"]["before"] == dict(word1="unknown (not read)", word2="unknown (not read)")
    assert checked["diff"]["after"] == dict(word1="0x0000000f", word2="0x00000000")
    # Two writes, no read, and nothing at all in check mode.
    assert fleet.hosts[0].requests() == ["set-clock-enables", "set-clock-enables"]


def ansible_env(collections, home):
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("ANSIBLE_"))
    env.update(ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_HOME=home, HOME=home,
               ANSIBLE_NOCOLOR="1")
    return env


def test_ansible_doc_renders_every_module(collections, tmp_path):
    env = ansible_env(collections, str(tmp_path))
    names = ["iccheci.firmware.%s" % m for m in MODULES]
    r = subprocess.run(["ansible-doc", "--json"] + names, capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    docs = json.loads(r.stdout)
    assert sorted(docs) == sorted(names)
    for name, doc in docs.items():
        assert doc["doc"]["short_description"] and doc["doc"]["description"], name
        assert set(doc["doc"]["options"]) >= {"channel", "client_guid", "timeout_ms",
                                              "runtime_dir"}, name
        assert doc["examples"].strip() and doc["return"], name
        assert "failure" in doc["return"], name
    assert "ansible_facts" in docs["iccheci.firmware.iccheci_facts"]["return"]
    r = subprocess.run(["ansible-doc"] + names, capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0 and "[WARNING]" not in r.stderr, r.stderr
    for name in names:
        assert "> %s" % name.upper() in r.stdout
    assert r.stdout.count("RETURN VALUES:") == len(names)
    assert r.stdout.count("EXAMPLES:") == len(names)


# ansible-test sanity's other tests - ansible-doc, import, pep8, pylint,
# runtime-metadata, validate-modules, yamllint - each run in a virtual
# environment that ansible-test fills with pip and pinned requirements from
# the Python package index, which this machine cannot reach ("does not have
# pip available"). Every other test runs here.
SANITY_NEEDS_INDEX = ("ansible-doc", "import", "pep8", "pylint", "runtime-metadata",
                      "validate-modules", "yamllint")


def test_ansible_test_sanity_what_runs_offline(tmp_path):
    r = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "ansible", "build_collection.py"),
                        "--version", VERSION, "--stage", str(tmp_path / "stage")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    top = r.stdout.strip()
    env = dict((k, v) for k, v in os.environ.items() if not k.startswith("ANSIBLE_"))
    env.update(HOME=str(tmp_path / "home"), ANSIBLE_HOME=str(tmp_path / "home"))
    listed = subprocess.run(["ansible-test", "sanity", "--list-tests"], cwd=top, env=env,
                            capture_output=True, text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    tests = [t for t in listed.stdout.split() if t not in SANITY_NEEDS_INDEX]
    assert "compile" in tests and "no-smart-quotes" in tests
    args = ["ansible-test", "sanity", "--python", "%d.%d" % sys.version_info[:2], "--color", "no"]
    for t in tests:
        args += ["--test", t]
    r = subprocess.run(args, cwd=top, env=env, capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("Running sanity test") == len(tests), r.stdout
