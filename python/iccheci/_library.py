"""Finding and loading the shared library, and the one table of its exports.

Every export of the library is described once, in ``EXPORTS``: its name, its
calling convention, its result type and its argument types. ``Library``
binds each of them, setting ``argtypes`` and ``restype``, so that no call in
the package goes to a function whose signature was not declared.

On 32-bit Windows the stdcall exports are taken from a ``ctypes.WinDLL``
under their decorated names (``_IccHeciGetProfileCmd@48``: an underscore,
the name, ``@`` and four times the number of arguments) and the cdecl ones
from a ``ctypes.CDLL`` under their plain names. Everywhere else (Linux,
64-bit Windows) there is one convention and every export has its plain name.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

STDCALL = "stdcall"
CDECL = "cdecl"

#: The major version of the library that this package speaks to: the Linux
#: library's SONAME is ``libiccheci.so.<major>``.
LIBRARY_MAJOR = 0


class GUID(ctypes.Structure):
    """16 bytes in the standard layout: u32, u16, u16, then 8 bytes."""

    _fields_ = [
        ("Data1", ctypes.c_uint32),
        ("Data2", ctypes.c_uint16),
        ("Data3", ctypes.c_uint16),
        ("Data4", ctypes.c_uint8 * 8),
    ]


#: The trace sink: ``void sink(void* context, const char* text, uint32_t length)``,
#: cdecl on every system. ``text`` is not NUL-terminated, so it is taken as an
#: address and read with its length.
TRACE_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)


@dataclass(frozen=True)
class Export:
    """One exported function: its plain name, convention and C signature."""

    name: str
    convention: str
    restype: Any
    argtypes: Tuple[Any, ...]


_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16
_u32 = ctypes.c_uint32
_BOOLEAN = ctypes.c_ubyte
_HANDLE = ctypes.c_void_p
_VOIDP = ctypes.c_void_p
_STATUS = ctypes.c_uint32
_P = ctypes.POINTER

# useStub, handle, timeoutMs, overrideHeader, overrideApiVersion,
# overrideCommand, overrideBufferLength: the leading arguments of most commands.
_COMMON = (_BOOLEAN, _HANDLE, _u32, _BOOLEAN, _u32, _u32, _u32)
# useStub, handle, timeoutMs: those of the commands without a header override.
_LEAD = (_BOOLEAN, _HANDLE, _u32)

EXPORTS: Tuple[Export, ...] = (
    # ---- Command layer
    Export("IccSetVerboseLevel", STDCALL, _STATUS, (_u8,)),
    Export("IccSetTraceSink", CDECL, _STATUS, (TRACE_SINK, _VOIDP)),
    Export("IccSetCapture", CDECL, _STATUS, (ctypes.c_char_p,)),
    Export("IccHeciGetProfileCmd", STDCALL, _STATUS,
           _COMMON + (_P(_u8), _P(_u8), _P(_u8), _P(_u8), _P(_u32))),
    Export("IccHeciSetProfileCmd", STDCALL, _STATUS, _COMMON + (_u8, _P(_u32))),
    Export("IccHeciSetClockEnablesCmd", STDCALL, _STATUS,
           _COMMON + (_u32, _u32, _u32, _P(_u32))),
    Export("IccHeciGetClockEnablesMask", STDCALL, _STATUS,
           _LEAD + (_u8, _P(_u32), _P(_u32), _P(_u32))),
    Export("IccHeciLockIccRegistersGetCmd", STDCALL, _STATUS, _COMMON + (_VOIDP, _P(_u32))),
    Export("IccHeciLockIccRegistersSetCmd", STDCALL, _STATUS,
           _COMMON + (_u32, _VOIDP, _P(_u32))),
    Export("IccHeciGetClockCapabilitiesCmd", STDCALL, _STATUS,
           _COMMON + (_P(_u32), _P(_u8), _P(_u32), _P(_u32))),
    Export("IccHeciGetClockRangeDefinitionRecordCmd", STDCALL, _STATUS,
           _COMMON + (_u8, _u8, _P(_u8), _P(_u32))),
    Export("IccHeciGetRecordCmd", STDCALL, _STATUS,
           _COMMON + (_u8, _u8, _VOIDP, _u32, _P(_u32))),
    Export("IccHeciWriteUOBRecordCmd", STDCALL, _STATUS,
           _COMMON + (_VOIDP, _P(_u16), _P(_u32))),
    Export("IccHeciReadRegistersCmd", STDCALL, _STATUS,
           _COMMON + (_VOIDP, _u32, _u8, _P(_u32))),
    Export("IccHeciWriteRegistersCmd", STDCALL, _STATUS,
           _COMMON + (_u32, _VOIDP, _P(_u16), _P(_u32))),
    Export("IccHeciGetDebugData", STDCALL, _STATUS, _LEAD + (_P(_u8), _P(_u32))),
    Export("IccHeciEndOfPostCmd", STDCALL, _STATUS, _LEAD + (_P(_u8),)),
    # ---- Transport
    Export("HeciChannelOpenStub", STDCALL, _STATUS, (_P(_HANDLE),)),
    Export("HeciSendAndReceive", CDECL, _STATUS,
           (_BOOLEAN, _HANDLE, _u32, _P(_u8), _P(_u32), _P(_u8), _P(_u32))),
    Export("HeciSendAndReceiveWin", CDECL, _STATUS,
           (_HANDLE, _u32, _P(_u8), _P(_u32), _P(_u8), _P(_u32))),
    Export("HeciOpenHandle", CDECL, _BOOLEAN, (GUID, _P(_HANDLE), _P(_u32))),
    Export("HeciOverlappedOpenHandle", CDECL, _BOOLEAN, (GUID, _P(_HANDLE), _P(_u32))),
    Export("HeciOpenFixedAddressHandle", CDECL, _BOOLEAN, (GUID, _P(_HANDLE), _P(_u32))),
    Export("HeciConnectClient", CDECL, _BOOLEAN, (_HANDLE, GUID, _VOIDP, _P(_u32))),
    Export("HeciIoCtl", CDECL, _BOOLEAN,
           (_HANDLE, _u32, _VOIDP, _u32, _VOIDP, _u32, _P(_u32), _P(_u32))),
    Export("HeciWrite", CDECL, _BOOLEAN, (_HANDLE, _VOIDP, _u32, _P(_u32), _P(_u32))),
    Export("HeciRead", CDECL, _BOOLEAN, (_HANDLE, _VOIDP, _u32, _P(_u32), _P(_u32))),
    Export("HeciClose", CDECL, _BOOLEAN, (_HANDLE, _P(_u32))),
    Export("HeciChannelOpen", CDECL, _STATUS, (_P(_HANDLE), _P(GUID))),
    Export("HeciChannelClose", CDECL, _STATUS, (_HANDLE,)),
    # ---- Library information
    Export("IccGetLibraryVersion", CDECL, ctypes.c_char_p, ()),
    Export("IccLibStatusName", CDECL, ctypes.c_char_p, (_STATUS,)),
)


def symbol_for(export: Export, platform: str, pointer_size: int) -> Tuple[str, str]:
    """Which loader and which exported name bind ``export``.

    Returns ``("WinDLL", "_Name@N")`` for a stdcall export on 32-bit Windows
    (``N`` = 4 * the number of arguments) and ``("CDLL", "Name")`` otherwise.
    """
    if platform == "win32" and pointer_size == 4 and export.convention == STDCALL:
        return "WinDLL", "_%s@%d" % (export.name, 4 * len(export.argtypes))
    return "CDLL", export.name


class LibraryLoadError(OSError):
    """The shared library could not be found, loaded or bound."""


Loader = Callable[[str], Any]


def _default_loaders(platform: str, system_search: bool) -> Dict[str, Loader]:
    # A bare name given to the system's search on Windows uses the standard
    # search order (winmode=0): the application's directory, the system
    # directories and PATH.
    kwargs: Dict[str, Any] = {}
    if platform == "win32" and system_search:
        kwargs["winmode"] = 0
    loaders: Dict[str, Loader] = {"CDLL": lambda path: ctypes.CDLL(path, **kwargs)}
    if hasattr(ctypes, "WinDLL"):
        loaders["WinDLL"] = lambda path: ctypes.WinDLL(path, **kwargs)  # type: ignore[attr-defined]
    return loaders


class Library:
    """The loaded library, one attribute per export under its plain name.

    ``lib.IccHeciGetProfileCmd`` is the bound function with its ``argtypes``
    and ``restype`` set from ``EXPORTS``. ``path`` is what was loaded and
    ``found_by`` says which step of the search found it.
    """

    def __init__(self, path: str, found_by: str = "explicit path", *,
                 platform: str = sys.platform,
                 pointer_size: int = ctypes.sizeof(ctypes.c_void_p),
                 loaders: Optional[Mapping[str, Loader]] = None) -> None:
        self.path = path
        self.found_by = found_by
        if loaders is None:
            loaders = _default_loaders(platform, system_search=found_by == "system search")
        opened: Dict[str, Any] = {}
        for export in EXPORTS:
            kind, symbol = symbol_for(export, platform, pointer_size)
            if kind not in opened:
                if kind not in loaders:
                    raise LibraryLoadError("iccheci: no %s loader on this system for %s"
                                           % (kind, path))
                try:
                    opened[kind] = loaders[kind](path)
                except OSError as e:
                    raise LibraryLoadError("iccheci: cannot load %s (%s): %s"
                                           % (path, found_by, e)) from e
            try:
                fn = getattr(opened[kind], symbol)
            except AttributeError as e:
                raise LibraryLoadError("iccheci: %s (%s) does not export %s"
                                       % (path, found_by, symbol)) from e
            fn.argtypes = list(export.argtypes)
            fn.restype = export.restype
            setattr(self, export.name, fn)

    def __getattr__(self, name: str) -> Any:  # for type checkers: bound exports
        raise AttributeError(name)


def library_file_names(platform: str = sys.platform) -> List[str]:
    """The file names the library has on this system, most specific first."""
    if platform == "win32":
        return ["iccheci.dll"]
    return ["libiccheci.so.%d" % LIBRARY_MAJOR, "libiccheci.so"]


INSTALL_RECORD = "_libdir.txt"


def _installed_library_dir(package_dir: str) -> Optional[str]:
    """The library directory that the CMake install recorded in the package:
    one line in ``_libdir.txt``, a path relative to the package's directory."""
    try:
        with open(os.path.join(package_dir, INSTALL_RECORD), encoding="utf-8") as f:
            rel = f.readline().strip()
    except (OSError, UnicodeDecodeError):
        return None
    if not rel:
        return None
    return os.path.normpath(os.path.join(package_dir, rel))


def candidates(explicit: Optional[str] = None,
               environ: Mapping[str, str] = os.environ,
               package_dir: Optional[str] = None,
               platform: str = sys.platform,
               prefix: str = sys.prefix) -> List[Tuple[str, str, bool]]:
    """The places to load the library from, in order, as
    ``(found_by, path, is_file)``. ``is_file`` entries are taken only when the
    file exists; the others (an explicit path, ICCHECI_LIBRARY, the system's
    search) are handed to the loader as they are.

    1. ``explicit``, when given;
    2. ``ICCHECI_LIBRARY``, when set and not empty;
    3. beside the package: the package's own directory;
    4. the install prefix: the library directory that ``cmake --install``
       recorded in the package, else ``<sys.prefix>/lib`` (``bin`` on Windows);
    5. the system's search, by file name.
    """
    if package_dir is None:
        package_dir = os.path.dirname(os.path.abspath(__file__))
    names = library_file_names(platform)
    out: List[Tuple[str, str, bool]] = []
    if explicit is not None:
        return [("explicit path", os.fspath(explicit), False)]
    env = environ.get("ICCHECI_LIBRARY", "")
    if env:
        return [("ICCHECI_LIBRARY", env, False)]
    for n in names:
        out.append(("beside the package", os.path.join(package_dir, n), True))
    prefix_dirs = []
    recorded = _installed_library_dir(package_dir)
    if recorded:
        prefix_dirs.append(recorded)
    prefix_dirs.append(os.path.join(prefix, "bin" if platform == "win32" else "lib"))
    for d in prefix_dirs:
        for n in names:
            out.append(("install prefix", os.path.join(d, n), True))
    for n in names:
        out.append(("system search", n, False))
    return out


def find_and_load(explicit: Optional[str] = None) -> Library:
    """Loads the library from the first place of ``candidates()`` that has it."""
    tried: List[str] = []
    last_error: Optional[LibraryLoadError] = None
    for found_by, path, is_file in candidates(explicit):
        if is_file:
            if not os.path.isfile(path):
                tried.append(path)
                continue
            return Library(path, found_by)
        try:
            return Library(path, found_by)
        except LibraryLoadError as e:
            if found_by != "system search":
                raise  # a path the caller chose is not passed over
            tried.append(path)
            last_error = e
    raise LibraryLoadError("iccheci: the library was not found; tried %s%s. Set "
                           "ICCHECI_LIBRARY to its path." %
                           (", ".join(tried), " (%s)" % last_error if last_error else ""))


_loaded: Optional[Library] = None
# Reentrant: a signal handler or a finaliser that calls the package may run
# on the thread that is loading the library.
_load_lock = threading.RLock()
_load_hooks: List[Callable[[Library], None]] = []


def add_load_hook(hook: Callable[[Library], None]) -> None:
    """Calls ``hook(lib)`` for every library that ``load_library()`` or
    ``library()`` makes the package's own (the trace's default sink)."""
    _load_hooks.append(hook)


def _loaded_now(lib: Library) -> Library:
    # Outside _load_lock: a hook calls into the library.
    for hook in _load_hooks:
        hook(lib)
    return lib


def load_library(path: Optional[str] = None) -> Library:
    """Loads the library and makes it the one the package uses from now on.

    ``path`` is the explicit path; without it the search of ``candidates()``
    runs. Channels opened before keep the library they were opened with.
    Raises ``LibraryLoadError``.
    """
    global _loaded
    lib = find_and_load(path)
    with _load_lock:
        _loaded = lib
    return _loaded_now(lib)


def library() -> Library:
    """The library in use, loaded by the search of ``candidates()`` on first use."""
    global _loaded
    lib = _loaded
    if lib is None:
        with _load_lock:
            if _loaded is None:
                _loaded = find_and_load(None)
            lib = _loaded
    return _loaded_now(lib)
