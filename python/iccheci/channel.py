"""Channels to the firmware and one method per command.

A ``Channel`` is the stub pipe (``open_stub()``) or a connected HECI device
(``open_device(guid)``). It knows its kind and gives every command the
matching ``useStub`` itself. It is a context manager that closes the channel
at the end of the ``with`` block.

Failures: a library status other than success raises ``IccLibError``; a
firmware refusal raises ``FirmwareRefused``. The no-response forms of the
write commands await nothing, so they are never refusals.

Out of step: after ``IccLibStatus.SEND_ERROR`` or ``RECEIVE_ERROR`` on a
device channel an answer may still be on its way and would be read as the
next call's. The channel then marks itself out of step and every command
raises ``OutOfStep`` until ``reopen()``.

Threads: one exchange at a time per channel; calls from several threads on
one channel wait for each other. Different channels work at the same time.
"""

from __future__ import annotations

import ctypes
import enum
import os
import sys
import threading
import uuid
import warnings
from dataclasses import dataclass
from typing import Any, Iterable, Optional, Tuple, Union

from . import _library
from .errors import ChannelClosedError, FirmwareRefused, IccLibError, IccLibStatus, OutOfStep

#: ``ApiVersion`` of every ICC request that this library builds.
API_VERSION = 0x00030000
#: The size of the library's request and response buffers.
MESSAGE_BUFFER_SIZE = 2048
#: The size of the clock range definition record.
RANGE_DEFINITION_RECORD_SIZE = 64
#: The size of the debug data.
DEBUG_DATA_SIZE = 16
#: The size of the buffer that receives the register lock list.
REGISTER_LOCK_LIST_MAX_SIZE = 228
#: The time limit, in milliseconds, of each of the device path's two waits,
#: when a call does not give one.
DEFAULT_TIMEOUT_MS = 5000
#: The library's own class of HECI device interfaces, the one ``open_device``
#: opens.
DEVICE_INTERFACE_GUID = "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}"
#: The longest block (``BlockLength``) a request carries: the 2048-byte
#: request less its 24 leading bytes.
MAX_REQUEST_BLOCK = MESSAGE_BUFFER_SIZE - 24
#: The most register lock entries a set request carries: 2048 bytes less the
#: 24 leading bytes and the list's head word, 4 bytes each.
MAX_LOCK_ENTRIES = (MESSAGE_BUFFER_SIZE - 24 - 4) // 4

_INVALID_HANDLE = ctypes.c_void_p(-1).value
_c = ctypes


class ChannelKind(enum.Enum):
    """What a channel is connected to."""

    STUB = "stub"      #: the stub pipe, served by a peer program such as iccsim
    DEVICE = "device"  #: the HECI device, connected to one firmware client


@dataclass(frozen=True)
class HeaderOverride:
    """Header fields that replace the ones the library builds, to see how the
    firmware treats a wrong header. The response must then echo ``command``.

    :command: ``IccCommand`` sent.
    :buffer_length: ``BufferLength`` sent (the bytes after the header).
    :api_version: ``ApiVersion`` sent (``API_VERSION`` by default).
    """

    command: int
    buffer_length: int = 0
    api_version: int = API_VERSION


@dataclass(frozen=True)
class Profile:
    """The get-profile answer, passed through as the firmware gave it.

    :profile_byte: response byte 20, whole (the simulator: the number of profiles).
    :profile: bits 0-3 of byte 21, the selected profile, 0-15.
    :profile_flag: bit 7 of byte 21, 0 or 1 (the simulator: the selection is locked).
    :profile_nibble: bits 0-3 of byte 22, 0-15 (the simulator: the default profile).
    """

    profile_byte: int
    profile: int
    profile_flag: int
    profile_nibble: int


@dataclass(frozen=True)
class ClockEnablesMask:
    """The two words of the get-clock-enables-mask answer, one bit per clock.
    For query 0 the clocks the host may switch; the simulator answers query 1
    with the enables themselves.

    :word1: clocks 0-31.
    :word2: clocks 32-63.
    """

    word1: int
    word2: int


@dataclass(frozen=True)
class RegisterLockList:
    """The register lock list.

    :entries: the entries (register addresses), carried as they are; their
        number is bits 0-15 of the head word.
    :high: bits 16-31 of the head word, carried unchanged.
    """

    entries: Tuple[int, ...] = ()
    high: int = 0


@dataclass(frozen=True)
class ClockCapabilities:
    """The three values of the get-clock-capabilities answer.

    :pair: response bytes 20-23, two 16-bit values: ``first`` in bits 0-15,
        ``second`` in bits 16-31.
    :bits: bits 0-1 of response byte 24 (0-3).
    :word: response bytes 28-31, a 32-bit value.
    """

    pair: int
    bits: int
    word: int

    @property
    def first(self) -> int:
        """The first 16-bit value of ``pair`` (bits 0-15)."""
        return self.pair & 0xFFFF

    @property
    def second(self) -> int:
        """The second 16-bit value of ``pair`` (bits 16-31)."""
        return self.pair >> 16


@dataclass(frozen=True)
class WriteOutcome:
    """What a write that may skip its response gives back.

    :response_examined: False for the no-response form, when nothing was awaited.
    :write_result: the firmware's 16-bit result (the simulator: the number of
        registers written); 0 when no response was examined.
    """

    response_examined: bool
    write_result: int = 0


BytesLike = Union[bytes, bytearray, memoryview]
GuidLike = Union[uuid.UUID, str]


def _uint(value: Any, bits: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not 0 <= value < (1 << bits):
        raise ValueError("%s must be 0 to %d, not %d" % (what, (1 << bits) - 1, value))
    return int(value)


def _bytes(data: Any, what: str) -> bytes:
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError("%s must be bytes-like, not %s" % (what, type(data).__name__)) from None


def block_length(block: bytes) -> int:
    """``BlockLength``: bits 0-10 of a block's leading little-endian word, the
    whole block's length in bytes (0 for fewer than 4 bytes)."""
    if len(block) < 4:
        return 0
    return int.from_bytes(block[:4], "little") & 0x7FF


def _block(data: Any, what: str) -> bytes:
    b = _bytes(data, what)
    if len(b) < 4:
        raise ValueError("%s: a block needs its 4-byte leading word" % what)
    if block_length(b) > len(b):
        raise ValueError("%s: the leading word gives %d bytes, but only %d are given"
                         % (what, block_length(b), len(b)))
    if block_length(b) > MAX_REQUEST_BLOCK:
        raise ValueError("%s: the leading word gives %d bytes; a request carries at most %d"
                         % (what, block_length(b), MAX_REQUEST_BLOCK))
    return b


def stub_pipe_path() -> str:
    """Where ``open_stub()`` looks for the stub pipe: ``\\\\.\\pipe\\heci`` on
    Windows; on Linux the socket ``$XDG_RUNTIME_DIR/heci``, or ``/tmp/heci``
    when ``XDG_RUNTIME_DIR`` is unset or empty."""
    if sys.platform == "win32":
        return "\\\\.\\pipe\\heci"
    return os.path.join(os.environ.get("XDG_RUNTIME_DIR") or "/tmp", "heci")


def _stub_open_detail(st: int) -> str:
    pipe = stub_pipe_path()
    if st == IccLibStatus.PIPE_WAIT_ERROR:
        return "every instance of the stub pipe %s stayed busy for 1000 ms" % pipe
    if st == IccLibStatus.ERROR:
        return "the stub pipe %s opened, but its read mode could not be set" % pipe
    if sys.platform == "win32":
        return "could not open the stub pipe %s; is a stub peer serving %s?" % (pipe, pipe)
    return ("could not open the stub pipe %s; is iccsim running, with the same "
            "XDG_RUNTIME_DIR?" % pipe)


def _device_open_detail(client: uuid.UUID) -> str:
    guid = "{%s}" % str(client).upper()
    if sys.platform == "win32":
        return ("could not open a HECI device of interface %s or connect it to the firmware "
                "client %s; is the HECI device present, with its driver, and does its firmware "
                "serve that client?" % (DEVICE_INTERFACE_GUID, guid))
    sockets = os.path.join(os.environ.get("XDG_RUNTIME_DIR") or "/tmp", "heci-devices",
                           DEVICE_INTERFACE_GUID)
    return ("could not open a HECI device of interface %s (the sockets in %s/) or connect it "
            "to the firmware client %s; is iccsim --device running, with the same "
            "XDG_RUNTIME_DIR, and serving that client?" % (DEVICE_INTERFACE_GUID, sockets, guid))


def _guid(value: GuidLike) -> _library.GUID:
    if isinstance(value, str):
        try:
            value = uuid.UUID(value)
        except ValueError:
            raise ValueError("not a GUID: %r" % value) from None
    if not isinstance(value, uuid.UUID):
        raise TypeError("a GUID is a uuid.UUID or a string, not %s" % type(value).__name__)
    g = _library.GUID()
    g.Data1 = value.time_low
    g.Data2 = value.time_mid
    g.Data3 = value.time_hi_version
    for i, b in enumerate(value.bytes[8:]):
        g.Data4[i] = b
    return g


def _status_name(lib: _library.Library, status: int) -> str:
    name: bytes = lib.IccLibStatusName(status)
    return name.decode("ascii", "replace")


class Channel:
    """One channel to the firmware. Made by ``open_stub()`` or ``open_device()``."""

    def __init__(self, lib: _library.Library, kind: ChannelKind, handle: Optional[int],
                 client: Optional[uuid.UUID]) -> None:
        self._lib = lib
        self._kind = kind
        self._handle = ctypes.c_void_p(handle)
        self._client = client
        self._open = True
        self._out_of_step: Optional[int] = None
        self._lock = threading.Lock()

    # ---- Opening and closing ------------------------------------------------

    @classmethod
    def _open_stub(cls, lib: _library.Library) -> "Channel":
        h = ctypes.c_void_p(_INVALID_HANDLE)
        st = lib.HeciChannelOpenStub(ctypes.byref(h))
        if st != IccLibStatus.SUCCESS:
            # A pipe whose read mode could not be set stays open: close it.
            if st == IccLibStatus.ERROR and h.value not in (None, _INVALID_HANDLE):
                lib.HeciChannelClose(h)
            raise IccLibError(st, "HeciChannelOpenStub", _status_name(lib, st),
                              _stub_open_detail(st))
        return cls(lib, ChannelKind.STUB, h.value, None)

    @classmethod
    def _open_device(cls, lib: _library.Library, client: GuidLike) -> "Channel":
        g = _guid(client)
        client = client if isinstance(client, uuid.UUID) else uuid.UUID(client)
        h = ctypes.c_void_p(_INVALID_HANDLE)
        st = lib.HeciChannelOpen(ctypes.byref(h), ctypes.byref(g))
        if st != IccLibStatus.SUCCESS:
            # A refused connect leaves the opened device handle behind: close
            # it, or the device stays taken.
            if h.value not in (None, _INVALID_HANDLE):
                lib.HeciChannelClose(h)
            raise IccLibError(st, "HeciChannelOpen", _status_name(lib, st),
                              _device_open_detail(client))
        return cls(lib, ChannelKind.DEVICE, h.value, client)

    @property
    def kind(self) -> ChannelKind:
        """``ChannelKind.STUB`` or ``ChannelKind.DEVICE``."""
        return self._kind

    @property
    def client(self) -> Optional[uuid.UUID]:
        """The firmware client of a device channel; None for the stub pipe."""
        return self._client

    @property
    def handle(self) -> Optional[int]:
        """The library's handle, for calls to the raw exports."""
        return self._handle.value

    @property
    def is_open(self) -> bool:
        """False once closed (or after a reopen whose open failed)."""
        return self._open

    @property
    def out_of_step(self) -> bool:
        """True after a send or receive failure on a device channel."""
        return self._out_of_step is not None

    def close(self) -> None:
        """Closes the channel (``HeciChannelClose``); closing twice does nothing.
        Raises ``IccLibError`` when the close fails (the channel is closed anyway)."""
        with self._lock:
            if not self._open:
                return
            self._open = False
            st = self._lib.HeciChannelClose(self._handle)
            self._handle = ctypes.c_void_p(_INVALID_HANDLE)
        if st != IccLibStatus.SUCCESS:
            raise IccLibError(st, "HeciChannelClose", _status_name(self._lib, st))

    def reopen(self) -> None:
        """Closes the channel and opens a new one of the same kind (for a
        device, to the same client), clearing the out-of-step mark. Raises
        ``IccLibError`` when the new open fails; the channel is closed then."""
        self._close_quietly()
        fresh = (Channel._open_stub(self._lib) if self._kind is ChannelKind.STUB
                 else Channel._open_device(self._lib, self._client))  # type: ignore[arg-type]
        with self._lock:
            self._handle = fresh._handle
            self._open = True
            self._out_of_step = None
            fresh._open = False  # the handle is ours now

    def _close_quietly(self) -> None:
        with self._lock:
            if self._open:
                self._open = False
                self._lib.HeciChannelClose(self._handle)
                self._handle = ctypes.c_void_p(_INVALID_HANDLE)

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.close()
        else:
            self._close_quietly()  # a failed close must not hide the exception

    def __del__(self) -> None:
        try:
            if getattr(self, "_open", False):
                self._close_quietly()
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser
            pass

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        if self._out_of_step is not None:
            state += ", out of step"
        return "<iccheci.Channel %s %s>" % (self._kind.value, state)

    # ---- The frame of every call --------------------------------------------

    def _ready(self, call: str) -> None:
        if not self._open:
            raise ChannelClosedError("%s: the channel is closed" % call)
        if self._out_of_step is not None:
            raise OutOfStep(self._out_of_step, call, _status_name(self._lib, self._out_of_step))

    def _check(self, st: int, call: str) -> None:
        if st == IccLibStatus.SUCCESS:
            return
        if self._kind is ChannelKind.DEVICE and st in (IccLibStatus.SEND_ERROR,
                                                         IccLibStatus.RECEIVE_ERROR):
            self._out_of_step = st
        raise IccLibError(st, call, _status_name(self._lib, st))

    @staticmethod
    def _refused_if(icc: "ctypes.c_uint32", call: str) -> None:
        if icc.value != 0:
            raise FirmwareRefused(icc.value, call)

    def _stub_flag(self) -> int:
        return 1 if self._kind is ChannelKind.STUB else 0

    def _common(self, timeout_ms: int, header: Optional[HeaderOverride]) -> Tuple[Any, ...]:
        timeout_ms = _uint(timeout_ms, 32, "timeout_ms")
        if header is None:
            return (self._stub_flag(), self._handle, timeout_ms, 0, API_VERSION, 0, 0)
        if not isinstance(header, HeaderOverride):
            raise TypeError("header must be a HeaderOverride, not %s" % type(header).__name__)
        return (self._stub_flag(), self._handle, timeout_ms, 1,
                _uint(header.api_version, 32, "header.api_version"),
                _uint(header.command, 32, "header.command"),
                _uint(header.buffer_length, 32, "header.buffer_length"))

    def _lead(self, timeout_ms: int) -> Tuple[Any, ...]:
        return (self._stub_flag(), self._handle, _uint(timeout_ms, 32, "timeout_ms"))

    # ---- Raw exchange --------------------------------------------------------

    def send_and_receive(self, request: BytesLike, *, capacity: int = MESSAGE_BUFFER_SIZE,
                         timeout_ms: int = DEFAULT_TIMEOUT_MS) -> bytes:
        """One raw exchange (``HeciSendAndReceive``): sends ``request`` as it is
        and returns the response, at most ``capacity`` bytes of it."""
        call = "HeciSendAndReceive"
        req = _bytes(request, "request")
        capacity = _uint(capacity, 32, "capacity")
        reqbuf = (_c.c_uint8 * max(len(req), 1)).from_buffer_copy(req or b"\0")
        respbuf = (_c.c_uint8 * max(capacity, 1))()
        req_size = _c.c_uint32(len(req))
        resp_size = _c.c_uint32(capacity)
        with self._lock:
            self._ready(call)
            args = self._lead(timeout_ms)
            st = self._lib.HeciSendAndReceive(*args, reqbuf, _c.byref(req_size), respbuf,
                                              _c.byref(resp_size))
            self._check(st, call)
        return bytes(respbuf)[:min(resp_size.value, capacity)]

    def send(self, request: BytesLike, *, timeout_ms: int = DEFAULT_TIMEOUT_MS) -> None:
        """Sends ``request`` and reads no response."""
        call = "HeciSendAndReceive"
        req = _bytes(request, "request")
        reqbuf = (_c.c_uint8 * max(len(req), 1)).from_buffer_copy(req or b"\0")
        req_size = _c.c_uint32(len(req))
        resp_size = _c.c_uint32(0)
        with self._lock:
            self._ready(call)
            args = self._lead(timeout_ms)
            st = self._lib.HeciSendAndReceive(*args, reqbuf, _c.byref(req_size), None,
                                              _c.byref(resp_size))
            self._check(st, call)

    # ---- Commands ------------------------------------------------------------

    def get_profile(self, *, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                    header: Optional[HeaderOverride] = None) -> Profile:
        """Reads the profile fields (``IccHeciGetProfileCmd``)."""
        call = "IccHeciGetProfileCmd"
        out = [_c.c_uint8() for _ in range(4)]
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciGetProfileCmd(*args, *(_c.byref(o) for o in out),
                                                _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return Profile(*(o.value for o in out))

    def set_profile(self, profile: int, *, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                    header: Optional[HeaderOverride] = None) -> None:
        """Selects a profile, 0 to 15 (``IccHeciSetProfileCmd``). The request
        carries bits 0-3 only, so a profile over 15 raises ``ValueError``
        before anything is sent (the C export would send its low 4 bits)."""
        call = "IccHeciSetProfileCmd"
        profile = _uint(profile, 4, "profile")
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciSetProfileCmd(*args, profile, _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)

    def set_clock_enables(self, word1: int, word2: int, *, no_response: bool = False,
                          timeout_ms: int = DEFAULT_TIMEOUT_MS,
                          header: Optional[HeaderOverride] = None) -> None:
        """Sets the clock enables of clocks 0-31 (``word1``) and 32-63
        (``word2``) (``IccHeciSetClockEnablesCmd``). With ``no_response`` the
        request is sent and nothing is awaited."""
        call = "IccHeciSetClockEnablesCmd"
        word1 = _uint(word1, 32, "word1")
        word2 = _uint(word2, 32, "word2")
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciSetClockEnablesCmd(*args, word1, word2,
                                                     1 if no_response else 0, _c.byref(icc))
            self._check(st, call)
        if not no_response:
            self._refused_if(icc, call)

    def get_clock_enables_mask(self, query_byte: int = 0, *,
                               timeout_ms: int = DEFAULT_TIMEOUT_MS) -> ClockEnablesMask:
        """Reads the two words that ``query_byte`` asks for
        (``IccHeciGetClockEnablesMask``)."""
        call = "IccHeciGetClockEnablesMask"
        query_byte = _uint(query_byte, 8, "query_byte")
        w1, w2, icc = _c.c_uint32(), _c.c_uint32(), _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._lead(timeout_ms)
            st = self._lib.IccHeciGetClockEnablesMask(*args, query_byte, _c.byref(w1),
                                                      _c.byref(w2), _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return ClockEnablesMask(w1.value, w2.value)

    def get_lock_list(self, *, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                      header: Optional[HeaderOverride] = None) -> RegisterLockList:
        """Reads the register lock list (``IccHeciLockIccRegistersGetCmd``;
        icctool's ``get-lock-list``)."""
        call = "IccHeciLockIccRegistersGetCmd"
        buf = (_c.c_uint8 * REGISTER_LOCK_LIST_MAX_SIZE)()
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciLockIccRegistersGetCmd(*args, buf, _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        raw = bytes(buf)
        head = int.from_bytes(raw[:4], "little")
        # The library delivers at most what the 228-byte buffer holds.
        count = min(head & 0xFFFF, (REGISTER_LOCK_LIST_MAX_SIZE - 4) // 4)
        entries = tuple(int.from_bytes(raw[4 + 4 * i:8 + 4 * i], "little") for i in range(count))
        return RegisterLockList(entries, head >> 16)

    def set_lock_list(self, locks: Union[RegisterLockList, Iterable[int]], *,
                      lock_flags: int = 0, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                      header: Optional[HeaderOverride] = None) -> None:
        """Sends a register lock list (``IccHeciLockIccRegistersSetCmd``;
        icctool's ``set-lock-list``): a ``RegisterLockList`` or the entries alone. ``lock_flags`` goes to the
        firmware in its low 8 bits; exactly 1 sends and awaits nothing, and a
        response is examined only when bit 0 is clear."""
        call = "IccHeciLockIccRegistersSetCmd"
        if not isinstance(locks, RegisterLockList):
            locks = RegisterLockList(tuple(locks))
        entries = [_uint(e, 32, "lock entry") for e in locks.entries]
        if len(entries) > MAX_LOCK_ENTRIES:
            raise ValueError("%s: a request carries at most %d lock entries, not %d"
                             % (call, MAX_LOCK_ENTRIES, len(entries)))
        high = _uint(locks.high, 16, "high")
        lock_flags = _uint(lock_flags, 32, "lock_flags")
        raw = (len(entries) | high << 16).to_bytes(4, "little") + b"".join(
            e.to_bytes(4, "little") for e in entries)
        buf = (_c.c_uint8 * len(raw)).from_buffer_copy(raw)
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciLockIccRegistersSetCmd(*args, lock_flags, buf, _c.byref(icc))
            self._check(st, call)
        if lock_flags & 1 == 0:
            self._refused_if(icc, call)

    def get_clock_capabilities(self, *, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                               header: Optional[HeaderOverride] = None) -> ClockCapabilities:
        """Reads the clock capabilities (``IccHeciGetClockCapabilitiesCmd``)."""
        call = "IccHeciGetClockCapabilitiesCmd"
        pair, bits, word, icc = _c.c_uint32(), _c.c_uint8(), _c.c_uint32(), _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciGetClockCapabilitiesCmd(*args, _c.byref(pair), _c.byref(bits),
                                                          _c.byref(word), _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return ClockCapabilities(pair.value, bits.value, word.value)

    def get_clock_range(self, first_selector: int, second_selector: int, *,
                        timeout_ms: int = DEFAULT_TIMEOUT_MS,
                        header: Optional[HeaderOverride] = None) -> bytes:
        """The 64-byte clock range definition record of a selector pair
        (``IccHeciGetClockRangeDefinitionRecordCmd``; icctool's
        ``get-clock-range``). The library always waits up to 5000 ms for this
        answer, whatever ``timeout_ms`` says."""
        call = "IccHeciGetClockRangeDefinitionRecordCmd"
        first = _uint(first_selector, 8, "first_selector")
        second = _uint(second_selector, 8, "second_selector")
        buf = (_c.c_uint8 * RANGE_DEFINITION_RECORD_SIZE)()
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciGetClockRangeDefinitionRecordCmd(*args, first, second, buf,
                                                                   _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return bytes(buf)

    def get_record(self, first_selector: int, second_selector: int, *,
                   capacity: int = MESSAGE_BUFFER_SIZE, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                   header: Optional[HeaderOverride] = None) -> bytes:
        """The record of a selector pair as a block of its own ``BlockLength``
        (``IccHeciGetRecordCmd``); an empty record is 4 zero bytes. A record
        longer than ``capacity`` raises ``IccLibError`` (BUFFER_TOO_SMALL)."""
        call = "IccHeciGetRecordCmd"
        first = _uint(first_selector, 8, "first_selector")
        second = _uint(second_selector, 8, "second_selector")
        capacity = _uint(capacity, 32, "capacity")
        # An empty record is written as 4 bytes whatever the capacity.
        buf = (_c.c_uint8 * max(capacity, 4))()
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciGetRecordCmd(*args, first, second, buf, capacity,
                                               _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        raw = bytes(buf)
        return raw[:max(block_length(raw), 4)]

    def write_uob_record(self, record: BytesLike, *, timeout_ms: int = DEFAULT_TIMEOUT_MS,
                         header: Optional[HeaderOverride] = None) -> int:
        """Writes a UOB record, a block of its own ``BlockLength``
        (``IccHeciWriteUOBRecordCmd``); returns the firmware's 16-bit result
        (the simulator: the slot it was stored in)."""
        call = "IccHeciWriteUOBRecordCmd"
        rec = _block(record, "record")
        buf = (_c.c_uint8 * len(rec)).from_buffer_copy(rec)
        result, icc = _c.c_uint16(), _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciWriteUOBRecordCmd(*args, buf, _c.byref(result), _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return result.value

    def read_registers(self, block: BytesLike, *, read_option: int = 0,
                       capacity: int = MESSAGE_BUFFER_SIZE,
                       timeout_ms: int = DEFAULT_TIMEOUT_MS,
                       header: Optional[HeaderOverride] = None) -> bytes:
        """Sends a register block and returns the block that comes back
        (``IccHeciReadRegistersCmd``). ``read_option`` goes to the firmware
        (the simulator: 0 current values, 1 reset values). A returned block
        longer than ``capacity`` raises ``IccLibError`` (BUFFER_TOO_SMALL)."""
        call = "IccHeciReadRegistersCmd"
        blk = _block(block, "block")
        read_option = _uint(read_option, 8, "read_option")
        capacity = _uint(capacity, 32, "capacity")
        buf = (_c.c_uint8 * max(len(blk), capacity))()
        _c.memmove(buf, blk, len(blk))
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciReadRegistersCmd(*args, buf, capacity, read_option,
                                                   _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        raw = bytes(buf)
        return raw[:block_length(raw)]

    def write_registers(self, block: BytesLike, *, no_response: bool = False,
                        timeout_ms: int = DEFAULT_TIMEOUT_MS,
                        header: Optional[HeaderOverride] = None) -> WriteOutcome:
        """Writes a register block (``IccHeciWriteRegistersCmd``). With
        ``no_response`` nothing is awaited and the outcome says so."""
        call = "IccHeciWriteRegistersCmd"
        blk = _block(block, "block")
        buf = (_c.c_uint8 * len(blk)).from_buffer_copy(blk)
        result, icc = _c.c_uint16(), _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._common(timeout_ms, header)
            st = self._lib.IccHeciWriteRegistersCmd(*args, 1 if no_response else 0, buf,
                                                    _c.byref(result), _c.byref(icc))
            self._check(st, call)
        if no_response:
            return WriteOutcome(False)
        self._refused_if(icc, call)
        return WriteOutcome(True, result.value)

    def get_debug_data(self, *, timeout_ms: int = DEFAULT_TIMEOUT_MS) -> bytes:
        """The firmware's 16 bytes of debug data (``IccHeciGetDebugData``)."""
        call = "IccHeciGetDebugData"
        buf = (_c.c_uint8 * DEBUG_DATA_SIZE)()
        icc = _c.c_uint32()
        with self._lock:
            self._ready(call)
            args = self._lead(timeout_ms)
            st = self._lib.IccHeciGetDebugData(*args, buf, _c.byref(icc))
            self._check(st, call)
        self._refused_if(icc, call)
        return bytes(buf)

    def end_of_post(self, *, timeout_ms: int = DEFAULT_TIMEOUT_MS) -> int:
        """Sends the end-of-POST message (``IccHeciEndOfPostCmd``) and returns
        its result byte as the firmware gave it (the simulator: 0 the first
        time, 1 when already signalled). This message carries no IccStatus,
        so nothing here is a refusal."""
        call = "IccHeciEndOfPostCmd"
        result = _c.c_uint8()
        with self._lock:
            self._ready(call)
            args = self._lead(timeout_ms)
            st = self._lib.IccHeciEndOfPostCmd(*args, _c.byref(result))
            self._check(st, call)
        return result.value


def _deprecated_alias(old: str, new: str) -> Any:
    def alias(self: Channel, *args: Any, **kwargs: Any) -> Any:
        warnings.warn("Channel.%s() is deprecated: use Channel.%s(), the name that the other "
                      "bindings and icctool share" % (old, new), DeprecationWarning, stacklevel=2)
        return getattr(self, new)(*args, **kwargs)

    alias.__name__ = alias.__qualname__ = old
    alias.__doc__ = "Deprecated: the former name of ``%s()``, which it calls." % new
    return alias


#: The former names of the methods whose names now follow icctool's
#: subcommands; they still work, with a ``DeprecationWarning``.
DEPRECATED_NAMES = {
    "get_register_locks": "get_lock_list",
    "set_register_locks": "set_lock_list",
    "get_clock_range_definition_record": "get_clock_range",
}
for _old, _new in DEPRECATED_NAMES.items():
    setattr(Channel, _old, _deprecated_alias(_old, _new))
del _old, _new


def open_stub(*, library: Optional[_library.Library] = None) -> Channel:
    """Opens the stub pipe (``HeciChannelOpenStub``) at ``stub_pipe_path()``.

    Raises ``IccLibError`` whose message names the pipe and the likely cause,
    for example ``HeciChannelOpenStub: IccLibPipeOpenError (0x20000001): could
    not open the stub pipe /run/user/1000/heci; is iccsim running, with the
    same XDG_RUNTIME_DIR?``.
    """
    return Channel._open_stub(library or _library.library())


def open_device(client: GuidLike, *, library: Optional[_library.Library] = None) -> Channel:
    """Opens the HECI device and connects it to the firmware client ``client``
    (``HeciChannelOpen``), a ``uuid.UUID`` or a string such as
    ``"{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"``. Raises ``IccLibError``
    whose message names the device interface class (``DEVICE_INTERFACE_GUID``;
    on Linux, the directory of its sockets), the client and the likely cause.
    """
    return Channel._open_device(library or _library.library(), client)
