"""The trace level and the trace sent to a Python callable or to logging."""

from __future__ import annotations

import gc
import logging
import os
import sys

import pytest

import iccheci
from iccheci import IccLibStatus

from conftest import CLIENT, SOURCE_DIR

REQUEST_DUMP = ("Func: HeciSendAndReceiveStub() is going to send [20] bytes of request:\n\n"
                "00 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n\n")


def test_the_trace_goes_to_a_callable_until_it_is_removed(start_sim):
    sim = start_sim()
    texts = []
    iccheci.set_trace_sink(lambda t: texts.append(t))  # only the package holds the lambda
    gc.collect()  # the callback must outlive a collection while it is set
    iccheci.set_verbose_level(1)
    with sim.open() as ch:
        ch.get_profile()
        assert texts[0] == REQUEST_DUMP
        assert texts[1].startswith("Func: HeciSendAndReceiveStub() received [24] bytes of "
                                   "response:\n\n00 00 03 00 04 00 00 00 ")
        assert len(texts) == 2
        iccheci.set_verbose_level(0)
        ch.get_profile()
        assert len(texts) == 2  # level 0: silent
        iccheci.set_verbose_level(1)
        iccheci.set_trace_sink(None)
        assert iccheci.trace_sink() is None
        ch.get_profile()  # to standard output now
    assert len(texts) == 2


def test_a_failing_sink_loses_its_text_and_the_call_goes_on(start_sim, monkeypatch):
    sim = start_sim()
    seen = []
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def sink(text):
        seen.append(text)
        raise RuntimeError("sink failed")

    iccheci.set_trace_sink(sink)
    iccheci.set_verbose_level(1)
    with sim.open() as ch:
        assert ch.get_profile().profile_byte == 4
    assert len(seen) == 2
    assert [type(u.exc_value) for u in reported] == [RuntimeError, RuntimeError]


def test_the_trace_goes_to_logging(start_sim, caplog):
    sim = start_sim()
    iccheci.trace_to_logging("iccheci.test", logging.INFO)
    iccheci.set_verbose_level(1)
    with caplog.at_level(logging.INFO, logger="iccheci.test"):
        with sim.open() as ch:
            ch.get_profile()
    records = [r for r in caplog.records if r.name == "iccheci.test"]
    assert [r.levelno for r in records] == [logging.INFO, logging.INFO]
    # The dump as the library prints it, less its trailing space and blank line.
    assert records[0].getMessage() == REQUEST_DUMP[:-len(" \n\n")]


def test_a_dump_handed_over_in_pieces_is_one_debug_record(start_sim, caplog):
    # More than 4096 bytes: the library hands the dump over in two pieces.
    sim = start_sim()
    request = bytes(range(256)) * 19 + bytes(136)  # 5000 bytes
    iccheci.trace_to_logging()
    iccheci.set_verbose_level(1)
    with caplog.at_level(logging.DEBUG, logger="iccheci"):
        with sim.open() as ch:
            ch.send_and_receive(request, capacity=64)
    records = [r for r in caplog.records if r.name == "iccheci"]
    assert [r.levelno for r in records] == [logging.DEBUG, logging.DEBUG]
    sent = records[0].getMessage()
    assert sent == ("Func: HeciSendAndReceiveStub() is going to send [5000] bytes of request:"
                    "\n\n" + " ".join("%02x" % b for b in request))
    assert records[1].getMessage().startswith("Func: HeciSendAndReceiveStub() received [")
    assert not records[1].getMessage().endswith((" ", "\n"))


def test_the_verbose_level_takes_0_to_2(monkeypatch):
    for level in (0, 1, 2):
        iccheci.set_verbose_level(level)
    lib = iccheci.library()
    calls = []
    monkeypatch.setattr(lib, "IccSetVerboseLevel", lambda level: calls.append(level) or 0)
    for bad, error in ((3, ValueError), (255, ValueError), (256, ValueError), (-1, ValueError),
                       ("1", TypeError), (None, TypeError), (True, TypeError)):
        with pytest.raises(error):
            iccheci.set_verbose_level(bad)
    assert calls == []  # refused before the library was called
    with pytest.raises(TypeError):
        iccheci.set_trace_sink("not callable")


# ---- The default: the trace goes to logging, nothing to standard output ----

SESSION = """
import logging, os, sys
import iccheci
if sys.argv[1:] == ["logging"]:
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG,
                        format="%(levelname)s %(name)s %(message)s")
iccheci.set_verbose_level(2)
with iccheci.open_device(os.environ["CLIENT"]) as ch:
    ch.get_profile()
os.environ["XDG_RUNTIME_DIR"] = os.environ["EMPTY_DIR"]
try:
    iccheci.open_stub()
except iccheci.IccLibError as e:
    print("raised:", e, file=sys.stderr)
"""


def _session(start_sim, tmp_path, *args, code=SESSION):
    import subprocess
    sim = start_sim(device=True)
    empty = tmp_path / "empty"
    empty.mkdir(exist_ok=True)
    env = dict(os.environ, CLIENT=CLIENT, EMPTY_DIR=str(empty), XDG_RUNTIME_DIR=sim.runtime,
               PYTHONPATH=str(SOURCE_DIR / "python"))
    # Standard output is a pipe of its own: file descriptor 1 as the library sees it.
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=60)


def test_a_session_prints_nothing_on_standard_output(start_sim, tmp_path):
    quiet = _session(start_sim, tmp_path)
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout == ""
    # Nothing configured: the logger's NullHandler keeps it all back; only the
    # exception, which names what was tried, speaks.
    assert quiet.stderr == ("raised: HeciChannelOpenStub: IccLibPipeOpenError (0x20000001): "
                            "could not open the stub pipe %s/empty/heci; is iccsim running, "
                            "with the same XDG_RUNTIME_DIR?\n" % tmp_path)


def test_the_trace_goes_to_the_iccheci_logger_by_default(start_sim, tmp_path):
    logged = _session(start_sim, tmp_path, "logging")
    assert logged.returncode == 0, logged.stderr
    assert logged.stdout == ""
    lines = logged.stderr.splitlines()
    assert "WARNING iccheci Could not open pipe." in lines
    assert any(l.startswith("DEBUG iccheci Func: HeciSendAndReceiveWin() is going to send [20]")
               for l in lines)
    assert any(l.startswith("DEBUG iccheci [HeciSendAndReceiveWin] ") for l in lines)
    assert not [l for l in lines if l.startswith("WARNING") and "Could not open" not in l]


def test_trace_to_standard_output_gives_back_the_library_s_own(start_sim, tmp_path):
    code = SESSION.replace("iccheci.set_verbose_level(2)",
                           "iccheci.trace_to_standard_output(); iccheci.set_verbose_level(1)")
    out = _session(start_sim, tmp_path, code=code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Func: HeciSendAndReceiveWin() is going to send [20] bytes")
    assert out.stdout.endswith("Could not open pipe.\n")


@pytest.mark.parametrize("text, level", [
    ("Could not open pipe.\n", logging.WARNING),
    ("HeciSendAndReceive invalid response len error\n", logging.WARNING),
    ("Failed to fetch message response\n", logging.WARNING),
    (REQUEST_DUMP, logging.DEBUG),
    ("00 01 02 \n\n", logging.DEBUG),                       # the rest of a dump cut in pieces
    ("[HeciSendAndReceiveWin] Sending message[HeciSendAndReceiveWin] \n", logging.DEBUG),
    ("[HeciSendAndReceiveWin] Failed to wait for recv to complete [0x102]\n", logging.DEBUG),
])
def test_the_default_sink_logs_failures_as_warnings_and_the_rest_as_debug(text, level):
    assert iccheci.trace_level_of(text) == level


# ---- Sinks that replace the sink, from inside, nested, from threads --------

@pytest.fixture
def nothing_serves(runtime):
    """A failing stub open: one trace line ("Could not open pipe.") per call."""
    def trace_once():
        try:
            iccheci.open_stub().close()
        except iccheci.IccLibError:
            pass
    return trace_once


def test_a_sink_replaced_from_inside_itself_nested_well_past_eight(nothing_serves):
    depth = 20
    seen_by = []

    def level(n):
        def sink(text):
            seen_by.append(n)
            if n < depth:
                iccheci.set_trace_sink(level(n + 1))  # from inside a sink: must not wait
                gc.collect()  # the replaced callables may go; the library's callback may not
                nothing_serves()
        return sink

    iccheci.set_trace_sink(level(0))
    nothing_serves()
    nothing_serves()
    assert seen_by == list(range(depth + 1)) + [depth]


REPLACING_FROM_TWO_THREADS = """
import sys, threading
import iccheci
iccheci.load_library()
def trace_once():
    try:
        iccheci.open_stub().close()
    except iccheci.IccLibError:
        pass
texts = []
replaced = threading.Event()
late = []
def replacing(text):
    texts.append(text)
    iccheci.set_trace_sink(replacing)      # inside a sink, while main replaces it too
def old(text):
    if replaced.is_set():
        late.append(text)                  # called after set_trace_sink() returned
started = threading.Event()
def tracer():
    trace_once()                           # the first text, before the race: to `replacing`
    started.set()
    for _ in range(2000):
        trace_once()
t = threading.Thread(target=tracer, daemon=True)
iccheci.set_trace_sink(replacing)
t.start()
started.wait(30)
while t.is_alive():
    replaced.clear()
    iccheci.set_trace_sink(old)
    iccheci.set_trace_sink(replacing)
    replaced.set()
    iccheci.set_trace_sink(None)           # standard output and back: the library's pair changes
    iccheci.set_trace_sink(replacing)
t.join(30)
# However the setters raced, the library calls the sink in force: the last text
# reaches `replacing` (where the race's texts go depends on the scheduler).
before = len(texts)
trace_once()
print(before > 0 and len(texts) == before + 1, t.is_alive(), late)
"""


REPLACED_WHILE_INSIDE = """
import threading, time
import iccheci
iccheci.load_library()
entered = threading.Event()
def inside(text):
    entered.set()
    time.sleep(0.2)                        # the main thread is replacing the sink by now
    iccheci.set_trace_sink(lambda t: None)
def trace_once():
    try:
        iccheci.open_stub().close()
    except iccheci.IccLibError:
        pass
iccheci.set_trace_sink(inside)
t = threading.Thread(target=trace_once, daemon=True)
t.start()
entered.wait(10)
iccheci.set_trace_sink(lambda t: None)     # returns once the call inside has ended
t.join(30)
print(entered.is_set(), t.is_alive())
"""


@pytest.mark.parametrize("code, expected", [
    (REPLACED_WHILE_INSIDE, "True False"),  # step by step: once
    (REPLACING_FROM_TWO_THREADS, "True False []"),  # the same, many times over
], ids=["while-inside", "many-times"])
def test_a_sink_that_replaces_the_sink_while_another_thread_does_too(runtime, code, expected):
    # In a process of its own: a deadlock is a time-out there, not a hung run.
    import subprocess
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == expected


def test_a_thread_tracing_while_the_interpreter_exits(runtime):
    import subprocess
    code = """
import threading, iccheci
def trace():
    while True:
        try:
            iccheci.open_stub()
        except iccheci.IccLibError:
            pass
iccheci.set_trace_sink(lambda text: None)
threading.Thread(target=trace, daemon=True).start()
import time; time.sleep(0.2)
"""
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr


# ---- Signal handlers, exceptions inside the callback, a refused sink -------
# Each runs in a process of its own: the faults they look for hang.

A_HANDLER_THAT_OPENS_A_CHANNEL = """
import os, random, signal
import iccheci
iccheci.load_library()
def trace_once():
    try:
        iccheci.open_stub().close()
    except iccheci.IccLibError:
        pass
handled = [0]
def handler(signum, frame):
    handled[0] += 1
    trace_once()                           # lands anywhere in the main thread, the callback too
iccheci.set_trace_sink(lambda text: None)
signal.signal(signal.SIGALRM, handler)
for i in range(500):
    signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-5, 3e-4))
    while handled[0] <= i:
        trace_once()                       # each open traces through the callback
print("handled", handled[0])
"""

# A KeyboardInterrupt raised at each line of the callback in turn, up to the
# call of the sink: whatever it interrupts, the next replacement from another
# thread must not wait for a call that has ended, and the thread must not be
# left counted as inside a sink.
INTERRUPTED_IN_THE_CALLBACK = """
import sys, threading
import iccheci
from iccheci import trace
iccheci.load_library()
sys.unraisablehook = lambda u: None        # the interrupt, reported by ctypes
def trace_once():
    try:
        iccheci.open_stub().close()
    except iccheci.IccLibError:
        pass
code = trace._trampoline.__code__
def interrupting(at):
    lines = [0]
    def local(frame, event, arg):
        if event == "line":
            lines[0] += 1
            if lines[0] == at:
                raise KeyboardInterrupt
        return local
    def tracer(frame, event, arg):
        return local if frame.f_code is code else None
    return tracer, lines
# How many lines the callback runs before it calls the sink.
before_sink = []
tracer, lines = interrupting(0)
iccheci.set_trace_sink(lambda text: before_sink.append(lines[0]))
sys.settrace(tracer); trace_once(); sys.settrace(None)
assert len(before_sink) == 1, before_sink
problems = []
for at in range(1, before_sink[0] + 1):
    reached = []
    iccheci.set_trace_sink(reached.append)
    tracer, _ = interrupting(at)
    sys.settrace(tracer); trace_once(); sys.settrace(None)
    if reached:
        problems.append("line %d: the sink was called" % at)
    if trace._inside_sink():
        problems.append("line %d: left counted as inside a sink" % at)
    t = threading.Thread(target=iccheci.set_trace_sink, args=(lambda text: None,), daemon=True)
    t.start(); t.join(10)
    if t.is_alive():
        problems.append("line %d: a replacement from another thread waits for ever" % at)
        break
print(before_sink[0], "lines", problems)
"""

# The library's sink slots filled as its own tests fill them: thread i,
# inside holder i's call, sets holder i + 1 and stays inside until released,
# until the library refuses. Then a thread inside a holder sets a sink
# through the package: the library refuses that too.
SLOTS_FILLED = """
import ctypes, threading
import iccheci
from iccheci import _library
lib = iccheci.load_library()
iccheci.trace_to_standard_output()         # the package claims no sink
def trace_once():
    try:
        iccheci.open_stub().close()
    except iccheci.IccLibError:
        pass
local = threading.local()
state = threading.Condition()
entered, results, release = [0], {}, [False]
outcome = []
def holding(context, text, length):
    i = getattr(local, "index", None)
    if i is None:
        return
    if i == "package":
        try:
            iccheci.set_trace_sink(lambda text: None)
            outcome.append("accepted")
        except iccheci.IccLibError as e:
            outcome.append("%s %s" % (e.status.name, e.call))
        outcome.append(iccheci.trace_sink())
    else:
        results[i] = lib.IccSetTraceSink(HOLD, i + 1)
    with state:
        entered[0] += 1
        state.notify_all()
        state.wait_for(lambda: release[0], 30)
HOLD = _library.TRACE_SINK(holding)
assert lib.IccSetTraceSink(HOLD, 0) == 0
def holder(i):
    local.index = i
    trace_once()
threads = []
def start(i):
    threads.append(threading.Thread(target=holder, args=(i,), daemon=True))
    threads[-1].start()
    with state:
        state.wait_for(lambda: entered[0] == len(threads), 30)
for i in range(64):
    start(i)
    if results.get(i) != 0:
        break                              # every slot is held
start("package")
with state:
    release[0] = True
    state.notify_all()
for t in threads:
    t.join(30)
ok = [i for i, st in results.items() if st == 0]
print(len(ok), "slots held,", outcome)
collected = []
iccheci.set_trace_sink(collected.append)   # from outside a sink: accepted
trace_once()
print(collected)
"""


@pytest.mark.parametrize("code, expected", [
    (A_HANDLER_THAT_OPENS_A_CHANNEL, ["handled 500"]),
    (INTERRUPTED_IN_THE_CALLBACK, None),
    (SLOTS_FILLED, ["15 slots held, ['ERROR IccSetTraceSink', None]",
                    "['Could not open pipe.\\n']"]),
], ids=["signal-handler", "interrupted", "slots-filled"])
def test_the_package_from_handlers_interrupts_and_full_slots(runtime, code, expected):
    import subprocess
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    try:
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("still running after 60 s: a deadlock")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    if expected is None:  # the interrupted callback: no problem at any line
        assert lines[-1].endswith(" lines []"), lines
        assert int(lines[-1].split()[0]) >= 3
    else:
        assert lines == expected, out.stderr
