"""The verdicts of scripts/check-abi.sh itself.

Each case plants one break in a copy of the baselines (abi/), or in the export
table that a fake objdump shows for a DLL, and checks the script's exit status
(0 compatible, 1 incompatible, 2 cannot check) and that its message names what
changed. The Linux cases read the real Linux build (ICC_ABI_BUILD); the
Windows cases need no Windows build.
"""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-abi.sh"
BUILD = os.environ.get("ICC_ABI_BUILD", str(ROOT / "build" / "linux"))


def run(args, abi_dir, checks, objdump=None):
    env = dict(os.environ, ICC_ABI_DIR=str(abi_dir), ICC_ABI_CHECKS=checks)
    if objdump is not None:
        env["ICC_ABI_OBJDUMP"] = str(objdump)
    done = subprocess.run([str(SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=120, check=False)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture
def abi(tmp_path):
    copy = tmp_path / "abi"
    shutil.copytree(ROOT / "abi", copy)
    return copy


# ---- Doctoring the baselines ----------------------------------------------

ELF = "libiccheci.so.0.abi"


def edit(path, change):
    text = path.read_text()
    changed = change(text)
    assert changed != text, f"the case changed nothing in {path.name}"
    path.write_text(changed)


def function_xml(text, name):
    """The elf-symbol line and the function-decl block of a function."""
    symbol = re.search(rf"^ *<elf-symbol name='{name}' [^\n]*/>\n", text, re.M)
    decl = re.search(rf"^ *<function-decl name='{name}' .*?</function-decl>\n", text, re.M | re.S)
    assert symbol and decl, f"{name} is not in the baseline"
    return symbol.group(0), decl.group(0)


def drop_function(name):
    """The baseline lacks a function: the library adds it."""
    def change(abi_dir):
        def cut(text):
            symbol, decl = function_xml(text, name)
            return text.replace(symbol, "").replace(decl, "")
        edit(abi_dir / ELF, cut)
    return change


def extra_function(like, name):
    """The baseline has a function that the library lacks: it was removed."""
    def change(abi_dir):
        def add(text):
            symbol, decl = function_xml(text, like)
            return (text.replace(symbol, symbol + symbol.replace(like, name))
                        .replace(decl, decl + decl.replace(like, name)))
        edit(abi_dir / ELF, add)
    return change


def other_parameter_type(abi_dir):
    """IccSetVerboseLevel took a 32-bit status in the baseline: its parameter changed."""
    def retype(text):
        _, status_decl = function_xml(text, "IccLibStatusName")
        status_type = re.search(r"<parameter type-id='([^']*)'", status_decl).group(1)
        _, decl = function_xml(text, "IccSetVerboseLevel")
        return text.replace(decl, re.sub(r"<parameter type-id='[^']*'",
                                         f"<parameter type-id='{status_type}'", decl))
    edit(abi_dir / ELF, retype)


def both(*changes):
    def change(abi_dir):
        for c in changes:
            c(abi_dir)
    return change


def lines_of(name, change):
    def doctor(abi_dir):
        edit(abi_dir / name, lambda text: "".join(change(text.splitlines(True))))
    return doctor


def key_of(line):
    words = line.split()
    return words[0] if words else ""


def set_value(name, key, value):
    """The baseline's line for key has another value."""
    return lines_of(name, lambda lines: [f"{key} {value}\n" if key_of(l) == key else l
                                         for l in lines])


def drop_key(name, key):
    return lines_of(name, lambda lines: [l for l in lines if key_of(l) != key])


def add_line(name, line):
    return lines_of(name, lambda lines: lines + [line + "\n"])


MACROS = "iccheci-linux.macros"
LAYOUT = "iccheci-linux.layout"
SYMBOLS = "libiccheci0.symbols"

LINUX_CASES = [
    # name, doctor, checks, status, words the output must hold
    ("as_committed", None, "interface soname symbols macros layout", 0,
     ["the same interface", "macros (linux", "layout (linux"]),
    ("function_added", drop_function("IccLibStatusName"), "interface", 0,
     ["IccLibStatusName", "to be renewed"]),
    ("function_removed", extra_function("IccLibStatusName", "IccLibStatusGone"), "interface", 1,
     ["incompatible", "IccLibStatusGone"]),
    ("parameter_type_changed", other_parameter_type, "interface", 1,
     ["incompatible", "IccSetVerboseLevel"]),
    ("parameter_changed_beside_an_addition",
     both(other_parameter_type, drop_function("IccLibStatusName")), "interface", 1,
     ["incompatible", "IccSetVerboseLevel"]),
    ("symbol_not_listed", drop_key(SYMBOLS, "IccLibStatusName@Base"), "symbols", 1,
     ["does not list", "IccLibStatusName"]),
    ("symbol_listed_not_exported", add_line(SYMBOLS, " IccGone@Base 0.1.0"), "symbols", 1,
     ["lists what", "IccGone"]),
    ("status_renumbered", set_value(MACROS, "IccLibBufferTooSmall", "((IccLibStatus)0x20000009u)"),
     "macros", 1, ["changed IccLibBufferTooSmall", "0x20000009u", "0x20000007u"]),
    ("api_version_changed", set_value(MACROS, "IccApiVersion", "0x00020000u"), "macros", 1,
     ["changed IccApiVersion"]),
    ("buffer_size_changed", set_value(MACROS, "IccMessageBufferSize", "4096u"), "macros", 1,
     ["changed IccMessageBufferSize"]),
    ("calling_convention_changed", set_value(MACROS, "ICC_STDCALL", "__stdcall"), "macros", 1,
     ["changed ICC_STDCALL"]),
    ("macro_added", drop_key(MACROS, "IccCmdGetDebugData"), "macros", 0,
     ["new: IccCmdGetDebugData", "to be renewed"]),
    ("macro_removed", add_line(MACROS, "IccCmdGone 14u"), "macros", 1, ["gone IccCmdGone"]),
    ("header_fields_reordered",
     both(set_value(LAYOUT, "IccMessageHeader.IccCommand", "offset=8 size=4"),
          set_value(LAYOUT, "IccMessageHeader.IccStatus", "offset=4 size=4")),
     "layout", 1, ["changed IccMessageHeader.IccCommand", "changed IccMessageHeader.IccStatus"]),
    ("struct_size_changed", set_value(LAYOUT, "IccMessageHeader", "size=24 align=4"), "layout", 1,
     ["changed IccMessageHeader: size=24"]),
    ("guid_field_moved", set_value(LAYOUT, "GUID.Data4", "offset=12 size=8"), "layout", 1,
     ["changed GUID.Data4"]),
    ("type_added", drop_key(LAYOUT, "IccTraceSink"), "layout", 0, ["new: IccTraceSink"]),
    ("field_removed", add_line(LAYOUT, "IccMessageHeader.Extra offset=20 size=4"), "layout", 1,
     ["gone IccMessageHeader.Extra"]),
]


@pytest.mark.parametrize("name,doctor,checks,status,words", LINUX_CASES,
                         ids=[c[0] for c in LINUX_CASES])
def test_linux_verdicts(abi, name, doctor, checks, status, words):
    if doctor is not None:
        doctor(abi)
    rc, out = run(["--linux", BUILD], abi, checks)
    assert rc == status, out
    for w in words:
        assert w in out, f"{name}: no '{w}' in:\n{out}"


# ---- The DLL's export table, through a fake objdump ------------------------

def def_names(path):
    """The export names of a module-definition baseline."""
    text = path.read_text().split("EXPORTS", 1)[1]
    return [l.split()[0] for l in text.splitlines() if l.strip()]


def fake_build(tmp_path, names):
    """A build tree with a DLL, and an objdump that shows `names` as its exports."""
    build = tmp_path / "build"
    (build / "bin").mkdir(parents=True)
    (build / "bin" / "iccheci.dll").write_bytes(b"MZ")
    table = tmp_path / "exports.txt"
    table.write_text("".join(f"\t[{i:4}] {n}\n" for i, n in enumerate(names)))
    objdump = tmp_path / "objdump"
    objdump.write_text("#!/bin/sh\n"
                       "echo 'The Export Tables (interpreted .edata section contents)'\n"
                       "echo\n"
                       "echo '[Ordinal/Name Pointer] Table'\n"
                       f"cat '{table}'\n"
                       "echo\n")
    objdump.chmod(0o755)
    return build, objdump


def without(*gone):
    return lambda names: [n for n in names if n not in gone]


def renamed(old, new):
    return lambda names: [new if n == old else n for n in names]


WINDOWS_CASES = [
    # name, machine, change of the table, status, words
    ("x86_same", "x86", lambda n: n, 0, ["the same exports"]),
    ("x86_new_export", "x86", lambda n: n + ["IccSetSomething"], 0,
     ["new exports: IccSetSomething", "to be renewed"]),
    ("x86_export_gone", "x86", without("_IccHeciGetProfileCmd@48"), 1,
     ["export _IccHeciGetProfileCmd@48", "is gone (removed, renamed, or its arguments' bytes changed)"]),
    ("x86_arguments_bytes_changed", "x86",
     renamed("_IccHeciGetProfileCmd@48", "_IccHeciGetProfileCmd@52"), 1,
     ["export _IccHeciGetProfileCmd@48"]),
    ("x86_stdcall_became_plain", "x86", renamed("_IccSetVerboseLevel@4", "IccSetVerboseLevel"), 1,
     ["export _IccSetVerboseLevel@4"]),
    ("x86_two_gone_and_one_new", "x86",
     lambda n: without("HeciRead", "IccLibStatusName")(n) + ["IccSetSomething"], 1,
     ["export HeciRead", "export IccLibStatusName"]),
    ("x64_export_gone", "x64", without("HeciChannelClose"), 1,
     ["export HeciChannelClose", "is gone (removed or renamed)"]),
    ("x64_no_export_table", "x64", lambda n: [], 2, ["no export table"]),
]


@pytest.mark.parametrize("name,machine,change,status,words", WINDOWS_CASES,
                         ids=[c[0] for c in WINDOWS_CASES])
def test_windows_export_verdicts(abi, tmp_path, name, machine, change, status, words):
    names = change(def_names(abi / f"iccheci-{machine}.def"))
    build, objdump = fake_build(tmp_path, names)
    rc, out = run([f"--{machine}", str(build)], abi, "exports", objdump)
    assert rc == status, out
    for w in words:
        assert w in out, f"{name}: no '{w}' in:\n{out}"
    if status == 1:
        assert "new exports" not in out, "a removal is not reported as compatible additions"
