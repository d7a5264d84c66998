"""The trace level and where the library's trace goes.

The library writes its trace (hex dumps of every request and response at
level 1, the device transport's steps at level 2, a few failure lines at
every level) to the process's C standard output, which is not
``sys.stdout``. ``set_trace_sink()`` sends each text to a Python callable
instead, and ``trace_to_logging()`` to a logger.
"""

from __future__ import annotations

import ctypes
import logging
import threading
from typing import Callable, Optional, Union

from . import _library
from .errors import IccLibError, IccLibStatus

TraceSink = Callable[[str], None]

# The ctypes callback object must live as long as the library may call it:
# it is kept here until the next set_trace_sink().
_sink_lock = threading.Lock()
_sink_callback: Optional[object] = None
_sink_function: Optional[TraceSink] = None


def set_verbose_level(level: int) -> None:
    """Sets the trace level: 0 silent, 1 hex dumps, 2 dumps and the device
    transport's steps. Raises ``IccLibError`` for a level above 2."""
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError("level must be an int, not %s" % type(level).__name__)
    if not 0 <= level <= 255:
        raise ValueError("level must be 0 to 2, not %d" % level)
    lib = _library.library()
    st = lib.IccSetVerboseLevel(level)
    if st != IccLibStatus.SUCCESS:
        name: bytes = lib.IccLibStatusName(st)
        raise IccLibError(st, "IccSetVerboseLevel", name.decode("ascii", "replace"))


def set_trace_sink(sink: Optional[TraceSink]) -> None:
    """Sends every trace text to ``sink(text)``: one call per line or per hex
    dump, with the exact text (line ends included) that would otherwise go
    to standard output. ``None`` restores standard output.

    The sink runs on the thread of the call that traces, while that call
    waits. An exception raised by the sink is reported through
    ``sys.unraisablehook`` and that text is lost; the call goes on.
    """
    global _sink_callback, _sink_function
    lib = _library.library()
    with _sink_lock:
        if sink is None:
            lib.IccSetTraceSink(_library.TRACE_SINK(0), None)  # a null sink: standard output
            callback = None
        else:
            if not callable(sink):
                raise TypeError("the trace sink must be callable")
            fn = sink

            def trampoline(_context: Optional[int], text: Optional[int], length: int) -> None:
                fn(ctypes.string_at(text, length).decode("utf-8", "replace") if text else "")

            callback = _library.TRACE_SINK(trampoline)
            lib.IccSetTraceSink(callback, None)
        # Once the setter has returned the library no longer calls the old
        # sink, so the old callback may go now.
        _sink_callback = callback
        _sink_function = sink


def trace_sink() -> Optional[TraceSink]:
    """The callable that receives the trace, or None for standard output."""
    return _sink_function


def trace_to_logging(logger: Union[logging.Logger, str] = "iccheci",
                     level: int = logging.DEBUG) -> None:
    """Sends the trace to ``logger`` (a logger or its name) at ``level``: one
    record per text, its trailing line ends removed."""
    log = logging.getLogger(logger) if isinstance(logger, str) else logger

    def to_log(text: str) -> None:
        log.log(level, "%s", text.rstrip("\n"))

    set_trace_sink(to_log)
