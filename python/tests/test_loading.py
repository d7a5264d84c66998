"""Where the library is loaded from: an explicit path, then ICCHECI_LIBRARY,
then beside the package, then the install prefix, then the system's search."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import pytest

import iccheci
from iccheci import _library
from conftest import HERE, run_python

BUILT = Path(os.environ["ICCHECI_LIBRARY"]).resolve()
SONAME = "libiccheci.so.%d" % _library.LIBRARY_MAJOR


def first_existing(cands):
    for found_by, path, is_file in cands:
        if not is_file or os.path.isfile(path):
            return found_by, path
    return None


@pytest.mark.parametrize("explicit, env, beside, recorded, in_prefix, expected", [
    # Each place is taken over every later one.
    ("/x/lib.so", "/y/lib.so", True, True, True, ("explicit path", "/x/lib.so")),
    (None, "/y/lib.so", True, True, True, ("ICCHECI_LIBRARY", "/y/lib.so")),
    (None, "", True, True, True, ("beside the package", "pkg/libiccheci.so")),
    (None, None, False, True, True, ("install prefix", "inst/lib/libiccheci.so")),
    (None, None, False, False, True, ("install prefix", "prefix/lib/libiccheci.so")),
    (None, None, False, False, False, ("system search", SONAME)),
])
def test_the_search_order(tmp_path, explicit, env, beside, recorded, in_prefix, expected):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    for d, present in ((pkg, beside), (tmp_path / "inst" / "lib", recorded),
                       (tmp_path / "prefix" / "lib", in_prefix)):
        if present:
            d.mkdir(parents=True, exist_ok=True)
            (d / "libiccheci.so").write_bytes(b"")
    if recorded:
        (pkg / _library.INSTALL_RECORD).write_text("../inst/lib\n")
    environ = {} if env is None else {"ICCHECI_LIBRARY": env}
    got = first_existing(_library.candidates(explicit, environ, str(pkg), "linux",
                                             str(tmp_path / "prefix")))
    found_by, path = expected
    if found_by in ("beside the package", "install prefix"):
        path = str(tmp_path / path)
    assert got == (found_by, path)


def test_windows_looks_for_the_dll_in_the_prefix_bin(tmp_path):
    cands = _library.candidates(None, {}, str(tmp_path), "win32", "C:/py")
    assert ("install prefix", os.path.join("C:/py", "bin", "iccheci.dll"), True) in cands
    assert cands[-1] == ("system search", "iccheci.dll", False)


def test_a_path_the_caller_chose_is_not_passed_over(monkeypatch, tmp_path):
    before = iccheci.library()
    missing = str(tmp_path / "nothing.so")
    with pytest.raises(iccheci.LibraryLoadError, match="nothing.so.*explicit path"):
        iccheci.load_library(missing)
    monkeypatch.setenv("ICCHECI_LIBRARY", missing)
    with pytest.raises(iccheci.LibraryLoadError, match="nothing.so.*ICCHECI_LIBRARY"):
        _library.find_and_load()
    not_a_library = tmp_path / "libiccheci.so"
    not_a_library.write_text("text")
    with pytest.raises(iccheci.LibraryLoadError, match="cannot load"):
        iccheci.load_library(str(not_a_library))
    assert iccheci.library() is before  # a failed load leaves the library in use as it was


def copy_package(dest: Path) -> Path:
    shutil.copytree(HERE.parent / "iccheci", dest / "iccheci",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "_libdir.txt"))
    return dest / "iccheci"


WHERE = "import iccheci; lib = iccheci.library(); print(lib.found_by); print(lib.path)"


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ICCHECI_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def test_a_fresh_process_finds_the_library_beside_the_package_then_by_the_system(tmp_path):
    pkg = copy_package(tmp_path)
    # Nothing anywhere: the error names what was tried.
    r = run_python(WHERE, clean_env(PYTHONPATH=str(tmp_path)))
    assert r.returncode != 0
    assert "was not found; tried" in r.stderr and str(pkg / SONAME) in r.stderr
    # The system's search, by the SONAME.
    r = run_python(WHERE, clean_env(PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH=str(BUILT.parent)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["system search", SONAME]
    # A copy beside the package comes first.
    shutil.copy(BUILT, pkg / "libiccheci.so")
    r = run_python(WHERE, clean_env(PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH=str(BUILT.parent)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["beside the package", str(pkg / "libiccheci.so")]
    # ICCHECI_LIBRARY comes before it.
    r = run_python(WHERE, clean_env(PYTHONPATH=str(tmp_path), ICCHECI_LIBRARY=str(BUILT)))
    assert r.stdout.split("\n")[:2] == ["ICCHECI_LIBRARY", str(BUILT)], r.stderr


def test_the_version_of_the_package_is_that_of_the_library():
    assert iccheci.library_version() == iccheci.__version__
    assert iccheci.__version__.split(".")[0] == str(_library.LIBRARY_MAJOR)
