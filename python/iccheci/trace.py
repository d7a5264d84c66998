"""The trace level and where the library's trace goes.

The library traces hex dumps of every request and response at level 1, the
device transport's steps at level 2, and a few failure lines ("Could not open
pipe.") at every level. Left to itself it writes them to the process's C
standard output; this package sends them to the ``logging`` logger
``iccheci`` instead, from the moment the library is loaded: the failure
lines at ``WARNING``, dumps and steps at ``DEBUG``, one record per text, its
trailing line ends removed. The logger has a ``NullHandler``, so nothing is
printed unless the program configures logging.

- ``set_trace_sink(fn)`` sends each text to a callable instead;
- ``trace_to_logging()`` sends it to a logger again (another one, or one
  level for everything, if asked);
- ``trace_to_standard_output()`` gives back the library's own behaviour,
  the process's C standard output (``set_trace_sink(None)`` does the same).

A hex dump of more than 4096 bytes, which the library hands over in pieces,
is logged as one record. A record's text is the library's, less the
trailing white space (the blank line that ends a dump, the space after its
last byte, the line end).

Sinks and threads: a sink runs on the thread of the call that traces, while
that call waits; calls from several threads may overlap. Any thread may
replace the sink at any time, a sink itself included, and no lock is held
while the library is called. Replacing it from outside a sink returns once
no call of the replaced sink is still running; from inside a sink it does
not wait (the replaced sink may then still be running on other threads).
The library is given one ctypes callback for the life of the process, never
freed, so no call can reach freed memory, whatever is replaced when. When
the interpreter exits, the library's standard output is given back first.

Signal handlers and finalisers may call the package, the trace included,
even when they run on a thread that is inside the package at that moment
(in the callback, or loading the library): the package's lock is
reentrant and held only for a few statements, and a sink call counts
itself in and out in one ``try``/``finally``, so an exception that lands in
the middle of it (a ``KeyboardInterrupt``) leaves nothing counted.

The library keeps sinks in a fixed number of slots. Set from inside a sink
of the library's (another thread holding every other slot with sinks still
running), it can refuse; ``set_trace_sink()`` then raises ``IccLibError``
and nothing changes: the trace stays on standard output.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import re
import threading
from typing import Callable, List, Optional, Set, Tuple, Union

from . import _library
from .errors import IccLibError, IccLibStatus

TraceSink = Callable[[str], None]

#: The logger that receives the trace by default.
LOGGER_NAME = "iccheci"

logging.getLogger(LOGGER_NAME).addHandler(logging.NullHandler())

# Dumps ("Func: ..." and the rest of a dump cut in pieces) and steps
# ("[Function] ...") come at level 1 or 2; every other text is a line that
# the library prints at every level, a failure.
_DUMP_OR_STEP = re.compile(r"(Func: |\[|[0-9a-f]{2} )")


def trace_level_of(text: str) -> int:
    """The ``logging`` level that the default sink gives ``text``: ``DEBUG``
    for hex dumps and the device transport's steps, ``WARNING`` for the lines
    that the library prints at every trace level."""
    return logging.DEBUG if _DUMP_OR_STEP.match(text) else logging.WARNING


class _Entry:
    """One installed sink and its calls under way, one token per call: a
    call that is counted out twice, or never counted in, changes nothing."""

    __slots__ = ("fn", "calls")

    def __init__(self, fn: TraceSink) -> None:
        self.fn = fn
        self.calls: Set[object] = set()

    @property
    def in_flight(self) -> int:
        return len(self.calls)


# Guards the changes of _current, _libs and _changes (a sink call counts
# itself without it); never held while the library is called or while a sink
# runs. Reentrant: a signal handler or a finaliser may run on a thread that
# holds it, and may call the package.
_lock = threading.RLock()
_ended = threading.Condition(_lock)  # a sink call has ended
_current: Optional[_Entry] = None   # None: the library's standard output
_libs: List[_library.Library] = []  # every library loaded, each given the mode in force
_changes = 0
_local = threading.local()
# A waiter looks again this often, should a notification have been lost to
# an exception that landed in the middle of one.
_POLL_S = 0.05


def _inside_sink() -> bool:
    return getattr(_local, "depth", 0) > 0


def _trampoline(_context: Optional[int], text: Optional[int], length: int) -> None:
    # The thread counts as inside a sink before its call is counted in, and
    # until it is counted out: a signal handler that runs here in between and
    # replaces the sink must not wait for this call, which cannot end before
    # the handler does. Everything after the depth's saved value is inside
    # the try, and the finally undoes only what was done: the call's token is
    # in at most the entry that `entry` names. Counting takes no lock (a set's
    # add and discard are each one step under the GIL), so no exception,
    # wherever it lands, can leave a lock held. As in the library, a call
    # counts itself in, then checks that its entry is still the one in force;
    # a setter swaps the entry, then waits for the old one's calls: one of
    # the two sees the other.
    local = _local
    saved = getattr(local, "depth", 0)
    call = object()
    entry: Optional[_Entry] = None
    try:
        local.depth = saved + 1
        data = ctypes.string_at(text, length) if text else b""
        while True:
            entry = _current
            if entry is None:
                break
            entry.calls.add(call)
            if _current is entry:
                break
            entry.calls.discard(call)  # replaced in between: take the new one
        if entry is None:
            # The library was still calling here while its standard output
            # was being given back: this one text goes where the next ones go.
            os.write(1, data)
            return
        entry.fn(data.decode("utf-8", "replace"))
    finally:
        if entry is not None:
            entry.calls.discard(call)
            local.depth = saved
            if not entry.calls:
                with _lock:
                    _ended.notify_all()
        local.depth = saved


# The one callback the library is ever given. It is never freed: an extra
# reference is taken that nothing gives back, so not even the interpreter's
# finalisation frees it.
_CALLBACK = _library.TRACE_SINK(_trampoline)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(_CALLBACK))


_NO_SINK = _library.TRACE_SINK(0)


def _apply() -> Optional[Tuple[_library.Library, int]]:
    """Gives every loaded library the callback while a sink is in force, else
    its standard output. Setters may race: each applies what is in force now,
    and applies it again should another change have come in between, so the
    last call to each library matches ``_current``.

    A library that refuses the callback (``IccLibError``: set from inside one
    of its sinks while every other slot is held) keeps what it had, its
    standard output. Unless another change came in between, the sink in force
    then becomes None again and every library is given its standard output,
    so that nothing claims a sink that no library calls; the refusing library
    and its status are returned."""
    global _changes, _current
    with _lock:
        _changes += 1
    refused: Optional[Tuple[_library.Library, int]] = None
    while True:
        with _lock:
            seen = _changes
            libs = list(_libs)
            target = _current
        failed: Optional[Tuple[_library.Library, int]] = None
        for lib in libs:
            if target is not None:
                st = lib.IccSetTraceSink(_CALLBACK, None)
                if st != IccLibStatus.SUCCESS and failed is None:
                    failed = (lib, st)
            else:
                lib.IccSetTraceSink(_NO_SINK, None)
        with _lock:
            if failed is not None and _changes == seen and _current is target:
                _current = None
                _changes += 1
                refused = failed
                continue
            if _changes == seen:
                return refused


def _install(entry: Optional[_Entry]) -> None:
    global _current
    inside = _inside_sink()
    with _lock:
        old = _current
        _current = entry
    if (old is None) != (entry is None):
        refused = _apply()
        if refused is not None:
            lib, st = refused
            raise IccLibError(st, "IccSetTraceSink", lib.IccLibStatusName(st).decode(
                "ascii", "replace"), "the library refused the sink: it was set from inside one "
                "of the library's sink calls while sinks still running on other threads held "
                "every other slot; the trace stays on standard output")
    if old is None or inside:
        return  # from inside a sink: never wait
    with _lock:
        while old.calls:
            _ended.wait(_POLL_S)


def set_trace_sink(sink: Optional[TraceSink]) -> None:
    """Sends every trace text to ``sink(text)``: one call per line or per hex
    dump, with the exact text (line ends included) that the library would
    otherwise write to standard output. ``None`` gives back the library's
    standard output (as ``trace_to_standard_output()``).

    The sink runs on the thread of the call that traces, while that call
    waits. An exception raised by the sink is reported through
    ``sys.unraisablehook`` and that text is lost; the call goes on. Called
    from outside a sink, this returns once no call of the replaced sink is
    still running; called from inside a sink, it does not wait.
    """
    if sink is not None and not callable(sink):
        raise TypeError("the trace sink must be callable, not %s" % type(sink).__name__)
    _library.library()  # loaded first, so that the sink is not replaced by the default
    _install(None if sink is None else _Entry(sink))


def trace_sink() -> Optional[TraceSink]:
    """The callable that receives the trace (by default the one that logs to
    ``iccheci``), or None when the trace goes to standard output."""
    entry = _current
    return entry.fn if entry is not None else None


def trace_to_standard_output() -> None:
    """Gives back the library's own behaviour: the trace goes to the
    process's C standard output, not to ``sys.stdout``."""
    set_trace_sink(None)


def _logging_sink(log: logging.Logger, level: Optional[int]) -> TraceSink:
    # The pieces of a dump that the library hands over in several calls (more
    # than 4096 bytes), per thread until its last piece, which ends its line.
    pieces = threading.local()

    def to_log(text: str) -> None:
        held: Optional[List[str]] = getattr(pieces, "held", None)
        if not text.endswith("\n") and (held or text.startswith("Func: ")):
            if held is None:
                held = pieces.held = []
            held.append(text)
            return
        if held:
            pieces.held = None
            text = "".join(held) + text
        log.log(trace_level_of(text) if level is None else level, "%s", text.rstrip())

    return to_log


def trace_to_logging(logger: Union[logging.Logger, str] = LOGGER_NAME,
                     level: Optional[int] = None) -> None:
    """Sends the trace to ``logger`` (a logger or its name), one record per
    line or per hex dump (a dump handed over in pieces is one record), its
    trailing white space removed: at ``level`` if given, else (the default,
    as when the library is loaded) the failure lines at ``WARNING`` and
    dumps and steps at ``DEBUG``."""
    if level is not None and (isinstance(level, bool) or not isinstance(level, int)):
        raise TypeError("level must be a logging level (an int), not %s" % type(level).__name__)
    log = logging.getLogger(logger) if isinstance(logger, str) else logger
    set_trace_sink(_logging_sink(log, level))


def set_verbose_level(level: int) -> None:
    """Sets the trace level: 0 only the failure lines, 1 hex dumps as well, 2
    dumps and the device transport's steps. Any other value raises
    ``ValueError`` before the library is called."""
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int, not %s" % type(level).__name__)
    if not 0 <= level <= 2:
        raise ValueError("level must be 0, 1 or 2, not %d" % level)
    lib = _library.library()
    st = lib.IccSetVerboseLevel(level)
    if st != IccLibStatus.SUCCESS:
        name: bytes = lib.IccLibStatusName(st)
        raise IccLibError(st, "IccSetVerboseLevel", name.decode("ascii", "replace"))


def _on_load(lib: _library.Library) -> None:
    """Every library the package loads gets the mode in force; the first one
    starts the default, the trace to logging. Called for every ``library()``
    call: a library already known returns at once, without the lock."""
    global _current
    if getattr(lib, "_trace_known", False):
        return
    with _lock:
        if any(known is lib for known in _libs):
            return
        _libs.append(lib)
        first = len(_libs) == 1
        if first and _current is None:
            _current = _Entry(_logging_sink(logging.getLogger(LOGGER_NAME), None))
    # Refused only when loaded from inside a sink of the library's with every
    # slot held: the default then stays off, and trace_sink() says so.
    _apply()
    lib._trace_known = True


def _at_exit() -> None:
    # Gives every library its standard output back before the interpreter
    # goes: a trace made later (a daemon thread, another library's exit)
    # then never enters Python. Waits for the sink calls under way.
    global _current
    with _lock:
        _current = None
    _apply()


_library.add_load_hook(_on_load)
atexit.register(_at_exit)
