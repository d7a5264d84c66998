"""Simulator and the pytest plugin as a user meets them when things go wrong:
a test that fails, a simulator that dies or does not start, a block that
raises, and where the simulator is found."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR
from iccheci.testing import Simulator, SimulatorDied, SimulatorError, find_simulator

FAILING_SUITE = '''
import os, signal
import iccheci
import pytest

def test_fails_after_an_exchange(iccsim):
    with iccheci.open_stub() as ch:
        ch.set_profile(3)
    assert iccsim.state["profile"] == 2

@pytest.mark.iccsim(faults=["get-profile:drop"])
def test_whose_simulator_dies(iccsim):
    os.kill(iccsim.pid, signal.SIGKILL)
    iccsim._proc.wait(10)
    iccsim.state
'''


def test_a_failing_test_reports_what_the_simulator_served(tmp_path):
    (tmp_path / "test_suite.py").write_text(FAILING_SUITE)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                        "-p", "iccheci.testing.pytest_plugin", "-rA", str(tmp_path)],
                       capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    out = r.stdout
    assert r.returncode == 1, out + r.stderr
    assert "2 failed" in out, out
    # The exchange log of the first test, in its report.
    assert "iccsim exchanges" in out, out
    assert "#0 pipe #1 set-profile profile 3 selected" in out, out
    assert "request  00000300 05000000 00000000 04000000 00000000 03000000" in out, out
    # The second: the simulator's death, with its last lines.
    assert "SimulatorDied" in out, out
    assert "was killed by signal 9 (SIGKILL)" in out, out
    assert "fault armed: get-profile:drop" in out, out


def test_a_simulator_that_died_is_named_with_its_last_lines():
    with Simulator() as sim:
        os.kill(sim.pid, signal.SIGKILL)
        with pytest.raises(SimulatorDied) as died:
            for _ in range(100):  # until the kill has landed
                sim.set(profile=1)
        assert died.value.returncode == -signal.SIGKILL
        assert "ready" in died.value.stderr_tail
        assert "its last lines on standard error" in str(died.value)


@pytest.mark.parametrize("state, says", [
    ({"profile": 9}, "profile 9 does not exist"),
    ({"register.0x08": "five"}, "register.0x00000008"),
])
def test_a_state_that_does_not_load_stops_the_start(state, says):
    sim = Simulator(state=state)
    with pytest.raises(SimulatorDied) as died:
        sim.start()
    assert died.value.returncode == 2
    assert says in str(died.value)
    assert not os.path.exists(sim.runtime_dir)


def test_the_simulator_is_stopped_when_the_block_raises():
    with pytest.raises(KeyError):
        with Simulator(device=True) as sim:
            pid, runtime = sim.pid, sim.runtime_dir
            assert os.path.exists(os.path.join(runtime, "heci"))
            raise KeyError("the test failed")
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert not os.path.exists(runtime)


def test_where_the_simulator_is_found(tmp_path, monkeypatch):
    built = os.environ["ICCHECI_SIMULATOR"]
    assert find_simulator() == built
    monkeypatch.setenv("ICCHECI_SIMULATOR", str(tmp_path / "nothing"))
    with pytest.raises(SimulatorError, match="no such file"):
        find_simulator()
    # From an install: the package under <prefix>/lib/python3/dist-packages
    # finds <prefix>/bin/iccsim.
    prefix = tmp_path / "prefix"
    site = prefix / "lib" / "python3" / "dist-packages"
    shutil.copytree(PYTHON_DIR / "iccheci", site / "iccheci",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (prefix / "bin").mkdir()
    shutil.copy(built, prefix / "bin" / "iccsim")
    env = {k: v for k, v in os.environ.items() if k != "ICCHECI_SIMULATOR"}
    env.update(PYTHONPATH=str(site), PATH="/usr/bin:/bin")
    r = subprocess.run([sys.executable, "-c",
                        "from iccheci.testing import find_simulator; print(find_simulator())"],
                       capture_output=True, text=True, env=env, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(prefix / "bin" / "iccsim")


def test_a_wait_that_runs_out_names_what_happened():
    from iccheci.testing import WaitTimeout
    with Simulator() as sim:
        with pytest.raises(WaitTimeout) as late:
            sim.wait(1, timeout=0.2)
        assert late.value.completed == 0
        assert isinstance(late.value, TimeoutError)
