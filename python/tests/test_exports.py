"""The signature table against iccheci.exports and the built libraries, and
the status values against the C header.

There is no Windows Python here, so the choice of loader and name on
Windows is checked against the export table of the built DLL instead:
ICCHECI_WIN_DLL names it, ICCHECI_WIN_POINTER_SIZE gives its pointer size
(4 for 32-bit, the default) and ICC_OBJDUMP the objdump that reads it (the
Windows build's test sets them).
"""

from __future__ import annotations

import ctypes
import os
import re
import subprocess

import pytest

import iccheci
from iccheci import _library
from conftest import SOURCE_DIR


def read_exports():
    out = {}
    for line in (SOURCE_DIR / "iccheci.exports").read_text().splitlines():
        if not re.match(r"[A-Za-z]", line):
            continue
        name, conv, argc = line.split()
        out[name] = (conv, int(argc))
    return out


def test_the_table_matches_the_exports_file():
    promised = read_exports()
    table = {e.name: (e.convention, len(e.argtypes)) for e in _library.EXPORTS}
    assert len(table) == len(_library.EXPORTS), "a name is in the table twice"
    assert table == promised


# The header's C types, as ctypes spells them. A byte buffer (a pointer to
# uint8_t or void) may also be passed as a plain address.
_C_TYPES = {
    "uint8_t": ctypes.c_uint8, "BOOLEAN": ctypes.c_ubyte, "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32, "IccLibStatus": ctypes.c_uint32, "HANDLE": ctypes.c_void_p,
    "GUID": _library.GUID, "IccTraceSink": _library.TRACE_SINK,
}


def _ctypes_of(c_type):
    """The ctypes types that may stand for ``c_type`` (a parameter's or a
    result's type as the header spells it)."""
    c_type = re.sub(r"\bconst\b", "", c_type).strip()
    if c_type == "char*":
        return {ctypes.c_char_p}
    if c_type == "void*":
        return {ctypes.c_void_p}
    if c_type.endswith("*"):
        pointee = c_type[:-1].strip()
        accepted = {ctypes.POINTER(t) for t in _ctypes_of(pointee)}
        if pointee == "uint8_t":
            accepted.add(ctypes.c_void_p)
        return accepted
    assert c_type in _C_TYPES, "a type the test does not know: %r" % c_type
    return {_C_TYPES[c_type]}


def header_prototypes():
    """Every export that include/iccheci.h declares: name -> (result type,
    [(parameter name, type)])."""
    header = re.sub(r"/\*.*?\*/", " ", (SOURCE_DIR / "include" / "iccheci.h").read_text(),
                    flags=re.S)
    found = {}
    for result, name, params in re.findall(
            r"ICC_API\s+([\w\s*]+?)\s*\bICC_(?:STDCALL|CDECL)\s+(\w+)\s*\(([^)]*)\)\s*;",
            header):
        parsed = []
        for p in params.split(","):
            p = " ".join(p.replace("*", "* ").split())
            if p in ("", "void"):
                continue
            m = re.fullmatch(r"(.+?)\s*(\w+)", p)
            assert m, "cannot read the parameter %r of %s" % (p, name)
            parsed.append((m.group(2), m.group(1).replace(" *", "*").replace("* ", "*")))
        found[name] = (" ".join(result.split()).replace(" *", "*"), parsed)
    return found


def test_the_table_s_types_are_the_header_s():
    # The declared argtypes decide the bytes that ctypes passes: a parameter
    # declared narrower than the header's (overrideCommand as 16 bits) would
    # send a truncated value without an error.
    prototypes = header_prototypes()
    assert set(prototypes) == {e.name for e in _library.EXPORTS}
    for e in _library.EXPORTS:
        result, params = prototypes[e.name]
        assert e.restype in _ctypes_of(result), (e.name, result, e.restype)
        assert len(e.argtypes) == len(params), e.name
        for (pname, ptype), declared in zip(params, e.argtypes):
            assert declared in _ctypes_of(ptype), (e.name, pname, ptype, declared)


def test_every_export_is_bound_with_its_signature():
    lib = iccheci.library()
    for e in _library.EXPORTS:
        fn = getattr(lib, e.name)
        assert fn.argtypes == list(e.argtypes), e.name
        assert fn.restype is e.restype, e.name


def test_the_status_values_are_those_of_the_header():
    header = (SOURCE_DIR / "include" / "iccheci.h").read_text()
    found = dict(re.findall(r"#define (IccLib\w+)\s+\(\(IccLibStatus\)(0x[0-9A-Fa-f]+)u\)", header))
    assert len(found) == len(iccheci.IccLibStatus)
    by_value = {int(v, 16): name for name, v in found.items()}
    for status in iccheci.IccLibStatus:
        assert status.value in by_value, status
        assert iccheci.status_name(status) == by_value[status.value]
    assert iccheci.status_name(0x2000FFFF) == "unknown"


@pytest.mark.parametrize("platform, pointer_size, stdcall_symbol, cdecl_symbol", [
    ("win32", 4, ("WinDLL", "_IccHeciGetProfileCmd@48"), ("CDLL", "HeciSendAndReceive")),
    ("win32", 8, ("CDLL", "IccHeciGetProfileCmd"), ("CDLL", "HeciSendAndReceive")),
    ("linux", 8, ("CDLL", "IccHeciGetProfileCmd"), ("CDLL", "HeciSendAndReceive")),
    ("linux", 4, ("CDLL", "IccHeciGetProfileCmd"), ("CDLL", "HeciSendAndReceive")),
])
def test_the_name_choice_per_system(platform, pointer_size, stdcall_symbol, cdecl_symbol):
    by_name = {e.name: e for e in _library.EXPORTS}
    assert _library.symbol_for(by_name["IccHeciGetProfileCmd"], platform,
                               pointer_size) == stdcall_symbol
    assert _library.symbol_for(by_name["HeciSendAndReceive"], platform,
                               pointer_size) == cdecl_symbol


class FakeDll:
    """Stands for a loaded DLL whose export name table is ``names``."""

    def __init__(self, kind, names, log):
        self.kind = kind
        self.names = names
        self.log = log

    def __getattr__(self, symbol):
        if symbol not in self.names:
            raise AttributeError(symbol)
        self.log.append((self.kind, symbol))
        return FakeFunction()


class FakeFunction:
    argtypes = None
    restype = None


def pe_export_names(objdump, dll):
    out = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    start = out.index("[Ordinal/Name Pointer] Table")
    names = set()
    for line in out[start:].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
        if not m:
            break
        names.add(m.group(1))
    return names


@pytest.mark.skipif(not os.environ.get("ICCHECI_WIN_DLL"),
                    reason="ICCHECI_WIN_DLL names no built DLL (the Windows build's test sets it)")
def test_the_windows_choice_binds_every_export_of_the_built_dll():
    names = pe_export_names(os.environ.get("ICC_OBJDUMP", "i686-w64-mingw32-objdump"),
                            os.environ["ICCHECI_WIN_DLL"])
    pointer_size = int(os.environ.get("ICCHECI_WIN_POINTER_SIZE", "4"))
    log = []
    loaders = {kind: (lambda path, kind=kind: FakeDll(kind, names, log))
               for kind in ("WinDLL", "CDLL")}
    lib = _library.Library("iccheci.dll", platform="win32", pointer_size=pointer_size,
                           loaders=loaders)
    # Every export was found in the DLL's table, by the right loader: on
    # 32-bit Windows WinDLL for stdcall, CDLL for cdecl; on 64-bit CDLL only.
    conventions = {e.name: e.convention for e in _library.EXPORTS}
    for kind, symbol in log:
        plain = symbol[1:].split("@")[0] if kind == "WinDLL" else symbol
        wants_windll = pointer_size == 4 and conventions[plain] == "stdcall"
        assert wants_windll == (kind == "WinDLL"), symbol
    # ...and the table names every export the DLL has.
    assert sorted(s for _, s in log) == sorted(names)
    assert all(hasattr(lib, e.name) for e in _library.EXPORTS)


def test_a_missing_export_is_a_load_error():
    names = {e.name for e in _library.EXPORTS} - {"IccHeciEndOfPostCmd"}
    loaders = {"CDLL": lambda path: FakeDll("CDLL", names, [])}
    with pytest.raises(iccheci.LibraryLoadError, match="does not export IccHeciEndOfPostCmd"):
        _library.Library("libiccheci.so", platform="linux", pointer_size=8, loaders=loaders)
