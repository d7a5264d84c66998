"""The package as it is installed: by pip into a virtual environment, without
an index, and by the CMake install beside the library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

from conftest import BUILD_DIR, HERE, run_python
from test_loading import BUILT, SONAME, clean_env

SESSION = """
import iccheci
lib = iccheci.library()
print(lib.found_by)
print(lib.path)
print(iccheci.__file__)
print(iccheci.library_version())
print(iccheci.__version__)
"""


def test_pip_installs_the_package_without_an_index(tmp_path):
    # A copy of the project, so that the build writes nothing into the source tree.
    src = tmp_path / "src"
    shutil.copytree(HERE.parent, src, ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info", "tests"))
    env_dir = tmp_path / "venv"
    venv.create(env_dir, system_site_packages=True, with_pip=False)
    py = str(env_dir / "bin" / "python")
    # The venv's pip is the system's (python3-pip), seen through the system site.
    r = subprocess.run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        "--disable-pip-version-check", str(src)],
                       capture_output=True, text=True, timeout=240, cwd=tmp_path,
                       env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    r = run_python(SESSION, clean_env(ICCHECI_LIBRARY=str(BUILT)), python=py)
    assert r.returncode == 0, r.stderr
    found_by, path, module, version, package_version = r.stdout.split("\n")[:5]
    assert (found_by, path) == ("ICCHECI_LIBRARY", str(BUILT))
    assert module.startswith(str(env_dir)), module
    # The project's version, on both sides (the version_agreement test ties
    # __version__ to project(VERSION)).
    assert version == package_version
    installed = Path(module).parent
    assert (installed / "py.typed").is_file()


def test_the_cmake_install_places_the_package_beside_the_library(tmp_path):
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    packages = list(prefix.glob("lib/python*/*-packages/iccheci/__init__.py"))
    assert len(packages) == 1, list(prefix.rglob("__init__.py"))
    site = packages[0].parent.parent
    assert (site / "iccheci" / "_libdir.txt").is_file()
    # A prefix that python3 does not search: the install says what to set.
    assert ("-- The Python package is in %s, which python3 does not search: PYTHONPATH=%s\n"
            % (site, site)) in r.stdout
    example = prefix / "share" / "doc" / "iccheci" / "examples" / "python" / "stub_session.py"
    assert example.is_file()
    r = run_python(SESSION, clean_env(PYTHONPATH=str(site)))
    assert r.returncode == 0, r.stderr
    found_by, path = r.stdout.split("\n")[:2]
    assert found_by == "install prefix"
    assert Path(path).name == SONAME
    assert Path(path).resolve().parent.parent == prefix.resolve()  # <prefix>/lib
    # The installed tree can be moved as a whole.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    r = run_python(SESSION, clean_env(PYTHONPATH=str(moved / site.relative_to(prefix))))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[1].startswith(str(moved))


def test_pip_install_from_the_source_tree_leaves_git_status_as_it_was(tmp_path):
    # What a user types, in the sources themselves: whatever the build writes
    # there (egg-info, build/) is ignored by git, so git status is unchanged.
    # Ignored paths the build made are removed again afterwards.
    if shutil.which("git") is None or not (HERE.parent.parent / ".git").exists():
        pytest.skip("not a git checkout")
    before = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all", "."],
                            cwd=HERE.parent, capture_output=True, text=True).stdout
    existed = {p for p in ("iccheci.egg-info", "build") if (HERE.parent / p).exists()}
    env_dir = tmp_path / "venv"
    venv.create(env_dir, system_site_packages=True, with_pip=False)
    py = str(env_dir / "bin" / "python")
    try:
        r = subprocess.run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--disable-pip-version-check", str(HERE.parent)],
                           capture_output=True, text=True, timeout=240, cwd=tmp_path,
                           env=clean_env())
        assert r.returncode == 0, r.stdout + r.stderr
        after = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all", "."],
                               cwd=HERE.parent, capture_output=True, text=True).stdout
        assert after == before
    finally:
        for p in ("iccheci.egg-info", "build"):
            if p not in existed:
                shutil.rmtree(HERE.parent / p, ignore_errors=True)


def test_the_example_session_runs_against_the_simulator(start_sim, runtime):
    start_sim()
    example = HERE.parent / "examples" / "stub_session.py"
    env = clean_env(PYTHONPATH=str(HERE.parent), ICCHECI_LIBRARY=str(BUILT),
                    XDG_RUNTIME_DIR=runtime)
    r = subprocess.run([sys.executable, str(example)], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "profile 0 (profile byte 4, flag 0, nibble 0)" in r.stdout
    assert "clock enables set to 0000000f 00000000" in r.stdout
    assert r.stdout.count("Func: HeciSendAndReceiveStub()") == 6  # three exchanges, two dumps each
    # With nobody serving, it says what failed and exits 1.
    r = subprocess.run([sys.executable, str(example)], env=dict(env, XDG_RUNTIME_DIR=str(
        Path(runtime) / "nobody")), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "failed: HeciChannelOpenStub: IccLibPipeOpenError" in r.stderr
