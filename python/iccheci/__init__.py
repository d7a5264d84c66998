"""iccheci: Python access to the iccheci library, the client of the firmware's
clock controller (ICC) over HECI or the stub pipe::

    import iccheci
    with iccheci.open_stub() as ch:
        print(ch.get_profile())

``include/iccheci.h`` stays the reference for what every call does; this
package adds channels that know their kind, one method per command with
dataclasses and bytes, exceptions for failures and refusals, the out-of-step
rule of device channels, and the library's trace to ``logging`` (the logger
``iccheci``) rather than to standard output, or to a callable.
The library is found by ``load_library()`` (see there for the order).
"""

import os
from typing import Optional, Union

from ._library import (
    EXPORTS,
    Export,
    Library,
    LibraryLoadError,
    candidates as library_candidates,
    library,
    load_library,
)
from .channel import (
    API_VERSION,
    DEBUG_DATA_SIZE,
    DEFAULT_TIMEOUT_MS,
    DEVICE_INTERFACE_GUID,
    MAX_LOCK_ENTRIES,
    MAX_REQUEST_BLOCK,
    MESSAGE_BUFFER_SIZE,
    RANGE_DEFINITION_RECORD_SIZE,
    REGISTER_LOCK_LIST_MAX_SIZE,
    Channel,
    ChannelKind,
    ClockCapabilities,
    ClockEnablesMask,
    HeaderOverride,
    Profile,
    RegisterLockList,
    WriteOutcome,
    block_length,
    open_device,
    open_stub,
    stub_pipe_path,
)
from .errors import (
    ChannelClosedError,
    FirmwareRefused,
    IccError,
    IccLibError,
    IccLibStatus,
    OutOfStep,
)
from .trace import (
    LOGGER_NAME,
    set_trace_sink,
    set_verbose_level,
    trace_level_of,
    trace_sink,
    trace_to_logging,
    trace_to_standard_output,
)

__version__ = "0.3.0"


def set_capture(path: "Optional[Union[str, bytes, os.PathLike[str]]]") -> None:
    """Writes every exchange of the process from now on to a pcapng capture
    at ``path`` (a file, a FIFO or, on Linux, a ``SOCK_SEQPACKET`` socket; on
    Windows a file or a named pipe) that Wireshark decodes with the dissector
    ``iccheci.lua``; ``None`` turns the capture off. ``IccSetCapture`` in
    ``iccheci.h`` says more. A path that cannot be opened raises
    ``IccLibError`` (the library's line naming the path and the error goes
    to the trace)."""
    raw = None if path is None else os.fsencode(path)
    lib = library()
    st = lib.IccSetCapture(raw)
    if st != IccLibStatus.SUCCESS:
        name: bytes = lib.IccLibStatusName(st)
        shown = "" if raw is None else os.fsdecode(raw)
        raise IccLibError(st, "IccSetCapture", name.decode("ascii", "replace"),
                          "could not write the capture %r" % shown)


def library_version() -> str:
    """The version of the library loaded, as it was built ("0.3.0")."""
    version: bytes = library().IccGetLibraryVersion()
    return version.decode("ascii", "replace")


def status_name(status: int) -> str:
    """The library's name for a status ("IccLibReceiveError"), "unknown" for
    a value it does not know."""
    name: bytes = library().IccLibStatusName(status)
    return name.decode("ascii", "replace")


__all__ = [
    "API_VERSION", "DEBUG_DATA_SIZE", "DEFAULT_TIMEOUT_MS", "DEVICE_INTERFACE_GUID",
    "LOGGER_NAME", "MAX_LOCK_ENTRIES", "MAX_REQUEST_BLOCK", "MESSAGE_BUFFER_SIZE",
    "RANGE_DEFINITION_RECORD_SIZE", "REGISTER_LOCK_LIST_MAX_SIZE",
    "Channel", "ChannelClosedError", "ChannelKind", "ClockCapabilities", "ClockEnablesMask",
    "EXPORTS", "Export", "FirmwareRefused", "HeaderOverride", "IccError", "IccLibError",
    "IccLibStatus", "Library", "LibraryLoadError", "OutOfStep", "Profile", "RegisterLockList",
    "WriteOutcome", "block_length", "library", "library_candidates", "library_version",
    "load_library", "open_device", "open_stub", "set_capture", "set_trace_sink",
    "set_verbose_level",
    "status_name", "stub_pipe_path", "trace_level_of", "trace_sink", "trace_to_logging",
    "trace_to_standard_output",
]
