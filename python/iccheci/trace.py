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

Sinks and threads: a sink runs on the thread of the call that traces, while
that call waits; calls from several threads may overlap. Any thread may
replace the sink at any time, a sink itself included, and no lock is held
while the library is called. Replacing it from outside a sink returns once
no call of the replaced sink is still running; from inside a sink it does
not wait (the replaced sink may then still be running on other threads).
The library is given one ctypes callback for the life of the process, never
freed, so no call can reach freed memory, whatever is replaced when. When
the interpreter exits, the library's standard output is given back first.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import os
import re
import threading
from typing import Callable, List, Optional, Union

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
    """One installed sink and the number of its calls under way."""

    __slots__ = ("fn", "in_flight")

    def __init__(self, fn: TraceSink) -> None:
        self.fn = fn
        self.in_flight = 0


# Guards _current, the entries' counts and _libs; never held while the
# library is called or while a sink runs.
_cond = threading.Condition(threading.Lock())
_current: Optional[_Entry] = None   # None: the library's standard output
_libs: List[_library.Library] = []  # every library loaded, each given the mode in force
_changes = 0
_local = threading.local()


def _inside_sink() -> bool:
    return getattr(_local, "depth", 0) > 0


def _trampoline(_context: Optional[int], text: Optional[int], length: int) -> None:
    data = ctypes.string_at(text, length) if text else b""
    with _cond:
        entry = _current
        if entry is not None:
            entry.in_flight += 1
    if entry is None:
        # The library was still calling here while its standard output was
        # being given back: this one text goes where the next ones go.
        os.write(1, data)
        return
    _local.depth = getattr(_local, "depth", 0) + 1
    try:
        entry.fn(data.decode("utf-8", "replace"))
    finally:
        _local.depth -= 1
        with _cond:
            entry.in_flight -= 1
            if entry.in_flight == 0:
                _cond.notify_all()


# The one callback the library is ever given. It is never freed: an extra
# reference is taken that nothing gives back, so not even the interpreter's
# finalisation frees it.
_CALLBACK = _library.TRACE_SINK(_trampoline)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(_CALLBACK))


def _apply() -> None:
    """Gives every loaded library the callback while a sink is in force, else
    its standard output. Setters may race: each applies what is in force now,
    and applies it again should another change have come in between, so the
    last call to each library matches ``_current``."""
    global _changes
    with _cond:
        _changes += 1
    while True:
        with _cond:
            seen = _changes
            libs = list(_libs)
            to_sink = _current is not None
        for lib in libs:
            if to_sink:
                lib.IccSetTraceSink(_CALLBACK, None)
            else:
                lib.IccSetTraceSink(_library.TRACE_SINK(0), None)
        with _cond:
            if _changes == seen:
                return


def _install(entry: Optional[_Entry]) -> None:
    global _current
    inside = _inside_sink()
    with _cond:
        old = _current
        _current = entry
    if (old is None) != (entry is None):
        _apply()
    if old is None or inside:
        return  # from inside a sink: never wait
    with _cond:
        while old.in_flight:
            _cond.wait()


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
    def to_log(text: str) -> None:
        log.log(trace_level_of(text) if level is None else level, "%s", text.rstrip("\n"))

    return to_log


def trace_to_logging(logger: Union[logging.Logger, str] = LOGGER_NAME,
                     level: Optional[int] = None) -> None:
    """Sends the trace to ``logger`` (a logger or its name), one record per
    text, its trailing line ends removed: at ``level`` if given, else (the
    default, as when the library is loaded) the failure lines at ``WARNING``
    and dumps and steps at ``DEBUG``."""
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
    starts the default, the trace to logging."""
    global _current
    with _cond:
        if any(known is lib for known in _libs):
            return
        _libs.append(lib)
        first = len(_libs) == 1
        if first and _current is None:
            _current = _Entry(_logging_sink(logging.getLogger(LOGGER_NAME), None))
    _apply()


def _at_exit() -> None:
    # Gives every library its standard output back before the interpreter
    # goes: a trace made later (a daemon thread, another library's exit)
    # then never enters Python. Waits for the sink calls under way.
    global _current
    with _cond:
        _current = None
    _apply()


_library.add_load_hook(_on_load)
atexit.register(_at_exit)
