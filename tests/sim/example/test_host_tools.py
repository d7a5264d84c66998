"""An example suite: host tools tested against iccsim, the way a project that
builds on iccheci tests its own. The fixtures iccsim and iccsim_device and
the marker iccsim come from iccheci's pytest plugin, which pytest finds by
itself once the iccheci package is installed. Run it with

    pytest tests/sim/example

ICCTOOL names the icctool to run (default: the one on PATH).
"""

import json
import os
import shutil
import subprocess

import pytest

import iccheci
from iccheci.testing import DEFAULT_CLIENT

import profile_tool

ICCTOOL = os.environ.get("ICCTOOL") or shutil.which("icctool") or "icctool"


def icctool(sim, *args):
    """icctool --json ARGS against the simulator sim: its exit code and object."""
    r = subprocess.run([ICCTOOL, "--json", *args], env=sim.env, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, json.loads(r.stdout)


def test_icctool_sees_a_state_changed_mid_test(iccsim):
    code, out = icctool(iccsim, "get-profile")
    assert (code, out["profile"]) == (0, 0)
    iccsim.set(profile=2)  # every exchange that starts from now on sees it
    code, out = icctool(iccsim, "get-profile")
    assert (code, out["profile"]) == (0, 2)


def test_the_bytes_icctool_sent(iccsim):
    code, _ = icctool(iccsim, "set-profile", "3")
    assert code == 0
    iccsim.wait(1)
    (exchange,) = iccsim.exchanges
    assert exchange.command == "set-profile"
    # Header: ApiVersion 0x00030000, IccCommand 5, IccStatus 0, BufferLength 4; then the profile.
    assert exchange.request == bytes.fromhex("00000300 05000000 00000000 04000000 00000000 03000000")
    assert exchange.response[8:12] == bytes(4)  # IccStatus 0
    assert iccsim.state["profile"] == 3


@pytest.mark.iccsim(state={"profiles": 2, "profile": 1}, faults=["set-profile:status=9"])
def test_a_refusal_from_the_start(iccsim):
    code, out = icctool(iccsim, "set-profile", "0")
    assert code == 1 and out["refused"] is True and out["icc_status"] == 9
    assert icctool(iccsim, "get-profile")[1]["profile"] == 1  # not carried out


def test_a_python_host_and_a_fault_after_its_open(iccsim):
    with iccheci.open_stub() as ch:  # the fixture set XDG_RUNTIME_DIR for this test
        assert ch.get_profile().profile == 0
        iccsim.fault("get-profile:status=5", count=1)  # armed with the channel open
        with pytest.raises(iccheci.FirmwareRefused) as refused:
            ch.get_profile()
        assert refused.value.icc_status == 5
        assert ch.get_profile().profile == 0  # the fault is used up
    assert [e.fault for e in iccsim.exchanges] == [None, "get-profile:status=5:1", None]


def test_the_host_module_under_test(iccsim):
    assert profile_tool.switch_profile(2) == 2
    assert [e.command for e in iccsim.exchanges] == ["set-profile", "get-profile"]
    iccsim.reset()
    assert iccsim.state["profile"] == 0 and iccsim.exchanges == []


def test_a_late_answer_runs_past_the_hosts_time_limit(iccsim_device):
    iccsim_device.fault("set-clock-enables:delay=3000", count=1)
    with pytest.raises(iccheci.IccLibError) as failed:
        profile_tool.enable_clocks(DEFAULT_CLIENT, 0xF0, 0)
    assert failed.value.status == iccheci.IccLibStatus.RECEIVE_ERROR
    profile_tool.enable_clocks(DEFAULT_CLIENT, 0xF0, 0)
    assert iccsim_device.state["clock_enables"] == [0xF0, 0]
    sent = [e for e in iccsim_device.exchanges if e.command == "set-clock-enables"]
    assert [e.channel for e in sent] == ["device", "device"]
    assert sent[-1].request[20:28] == bytes.fromhex("f0000000 00000000")
