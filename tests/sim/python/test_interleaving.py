"""Two host processes on one simulator state at once, under load: each runs
an icctool batch of set-profile and get-profile lines, one on the stub pipe,
the other on the stub pipe or the device. The simulator's exchange log gives
an order of the exchanges; the test checks that it keeps each process's own
order, and that every answer each process received is the profile which
that order gives: the last set-profile before it, whichever process sent it.

The figures (exchanges, how often the log passes from one process to the
other, answers that show the other's profile, time) are printed."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import ICCTOOL
from iccheci.testing import DEFAULT_CLIENT, Simulator

ROUNDS = 3000  # set-profile and get-profile pairs per process


def busy_loops(count):
    """Processes that keep the processors busy while the test runs."""
    return [subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + 300\n"
                              "while time.monotonic() < end: pass"]) for _ in range(count)]


def batch(sim, channel_args, out):
    """An icctool batch whose lines come as they are written to its stdin,
    its output in the file out."""
    return subprocess.Popen([ICCTOOL, "--json", *channel_args, "batch", "-"], env=sim.env,
                            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
                            text=True)


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


@pytest.mark.parametrize("second", ["stub", "device"])
def test_two_processes_interleave_and_every_answer_fits_the_order(second, capsys, tmp_path):
    load = busy_loops(2)
    try:
        with Simulator(device=True, quiet=True) as sim:
            hosts = {
                "stub": ([], (0, 1)),
                second + "-b": (["--client", DEFAULT_CLIENT] if second == "device" else [], (2, 3)),
            }
            procs, files = {}, {}
            for name, (args, _) in hosts.items():
                files[name] = tmp_path / (name + ".jsonl")
                with open(files[name], "w") as out:
                    procs[name] = batch(sim, args, out)
            # Both have their channel open and one answer before either goes on.
            for p in procs.values():
                p.stdin.write("get-profile\n")
                p.stdin.flush()
            deadline = time.monotonic() + 60
            while not all(lines_of(f) for f in files.values()):
                assert time.monotonic() < deadline, [lines_of(f) for f in files.values()]
                time.sleep(0.01)
            start = time.monotonic()

            def feed(name):
                values = hosts[name][1]
                procs[name].stdin.write("".join("set-profile %d\nget-profile\n" % values[i % 2]
                                                for i in range(ROUNDS)))
                procs[name].stdin.close()

            feeders = [threading.Thread(target=feed, args=(name,)) for name in hosts]
            for t in feeders:
                t.start()
            for t in feeders:
                t.join(600)
            outputs = {}
            for name, p in procs.items():
                assert p.wait(600) == 0, lines_of(files[name])[-5:]
                outputs[name] = [json.loads(line) for line in lines_of(files[name])]
            took = time.monotonic() - start
            log = sim.exchanges
    finally:
        for p in load:
            p.kill()
            p.wait(10)

    # Which process each client tag of the log is: by what it set.
    owner = {}
    for e in log:
        if e.command == "set-profile":
            owner.setdefault(e.client, "stub" if e.request[20] in (0, 1) else second + "-b")
    assert sorted(set(owner.values())) == sorted(hosts)
    seen = {name: [o["profile"] for o in outputs[name][1:] if o["command"] == "get-profile"]
            for name in hosts}
    sent = {name: [] for name in hosts}
    got = {name: 0 for name in hosts}
    profile, switches, others, last = 0, 0, 0, None
    for e in log[2:]:  # after the two first get-profile lines
        name = owner[e.client]
        switches += last is not None and name != last
        last = name
        assert e.response is not None and e.response[8:12] == bytes(4), e
        if e.command == "set-profile":
            profile = e.request[20]
            sent[name].append(profile)
            continue
        assert e.command == "get-profile"
        answered = e.response[21] & 0x0F
        assert answered == profile, "the log's answer does not follow its own order: %s" % e
        assert seen[name][got[name]] == profile, "%s saw another answer than the order gives" % name
        others += profile not in hosts[name][1]
        got[name] += 1
    for name, (_, values) in hosts.items():
        assert sent[name] == [values[i % 2] for i in range(ROUNDS)], "%s's order was not kept" % name
        assert got[name] == ROUNDS
    # Both ran at once: the log passes from one to the other.
    assert switches > 0
    with capsys.disabled():
        print("\ninterleaving stub + %s: %d exchanges in %.2f s (%.0f per second) beside 2 busy "
              "processes; the log passes from one process to the other %d times; %d of %d "
              "get-profile answers show the other process's profile"
              % (second, len(log) - 2, took, (len(log) - 2) / took, switches, others, 2 * ROUNDS))
