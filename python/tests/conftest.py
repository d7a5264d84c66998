"""What the tests need: the built library and simulator, and iccsim running in
a private runtime directory that this process uses as well.

The build tells the tests where things are (ctest sets these):
  ICCHECI_LIBRARY   the shared library to load
  ICCSIM            the simulator
  ICC_SOURCE_DIR    the source tree (iccheci.exports, include/)
  ICC_BUILD_DIR     the build tree (for the install test)
Without them the tests look in build/linux of the source tree.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ICC_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = Path(os.environ.get("ICC_BUILD_DIR", SOURCE_DIR / "build" / "linux"))
os.environ.setdefault("ICCHECI_LIBRARY", str(BUILD_DIR / "lib" / "libiccheci.so"))
ICCSIM = os.environ.get("ICCSIM", str(BUILD_DIR / "bin" / "iccsim"))

sys.path.insert(0, str(HERE.parent))  # the package from the source tree

import iccheci  # noqa: E402

#: The simulator's default firmware client.
CLIENT = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"
START_TIMEOUT_S = 10.0


class Sim:
    """One iccsim process serving a private runtime directory."""

    def __init__(self, runtime: str, args: List[str], device: bool) -> None:
        self.runtime = runtime
        self.device = device
        self.log_path = os.path.join(runtime, "sim.log")
        argv = [ICCSIM] + list(args)
        if device:
            argv.append("--device")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log, env=env)
        deadline = time.monotonic() + START_TIMEOUT_S
        while b"ready" not in self._read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("iccsim did not start: " + self.log())
            time.sleep(0.02)

    def _read(self) -> bytes:
        with open(self.log_path, "rb") as f:
            return f.read()

    def log(self) -> str:
        return self._read().decode("utf-8", "replace")

    def open(self) -> iccheci.Channel:
        return iccheci.open_device(CLIENT) if self.device else iccheci.open_stub()

    def kill(self) -> None:
        """Kills the simulator at once, as a peer that crashes."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._log.close()


@pytest.fixture
def runtime(monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A private runtime directory, short enough for socket paths, that the
    library in this process uses too."""
    d = tempfile.mkdtemp(prefix="iccpy")
    monkeypatch.setenv("XDG_RUNTIME_DIR", d)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def start_sim(runtime: str) -> Iterator:
    """start_sim(*args, device=False): starts iccsim with those arguments."""
    sims: List[Sim] = []

    def start(*args: str, device: bool = False) -> Sim:
        sim = Sim(runtime, list(args), device)
        sims.append(sim)
        return sim

    yield start
    for s in sims:
        s.stop()


@pytest.fixture(params=["stub", "device"])
def path(request: pytest.FixtureRequest) -> str:
    """Each test that takes it runs on the stub pipe and on the device."""
    return request.param


@pytest.fixture(autouse=True)
def _quiet_library() -> Iterator[None]:
    """Every test ends with the trace at level 0 and to logging, the default."""
    yield
    if iccheci._library._loaded is not None:  # a test that loaded nothing needs nothing
        iccheci.trace_to_logging()
        iccheci.set_verbose_level(0)


def words(*ws: int) -> bytes:
    return b"".join(w.to_bytes(4, "little") for w in ws)


def run_python(code: str, env: Optional[dict] = None, python: str = sys.executable,
               timeout: float = 60, cwd: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter, in cwd (by default a directory of
    its own, so that the source tree's package is not imported by accident)."""
    own = None
    if cwd is None:
        own = cwd = tempfile.mkdtemp(prefix="iccpy-run")
    try:
        return subprocess.run([python, "-c", code], env=env, capture_output=True, text=True,
                              timeout=timeout, cwd=cwd)
    finally:
        if own:
            shutil.rmtree(own, ignore_errors=True)
