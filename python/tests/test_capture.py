"""set_capture(): the library's capture of every exchange, as the package
turns it on and off."""

from __future__ import annotations

import logging
import struct

import pytest

import iccheci
from iccheci import IccLibStatus


def blocks(data: bytes):
    """The (type, body) of each pcapng block, checked to be whole."""
    at, out = 0, []
    while at < len(data):
        kind, total = struct.unpack_from("<II", data, at)
        assert total >= 12 and at + total <= len(data), "a block cut short at %d" % at
        assert struct.unpack_from("<I", data, at + total - 4)[0] == total
        out.append((kind, data[at + 8:at + total - 4]))
        at += total
    return out


def test_every_exchange_goes_to_the_capture_until_it_is_turned_off(start_sim, tmp_path):
    sim = start_sim()
    capture = tmp_path / "session.pcapng"
    iccheci.set_capture(capture)
    try:
        with sim.open() as ch:
            ch.get_profile()
            ch.set_profile(3)
    finally:
        iccheci.set_capture(None)
    with sim.open() as ch:
        ch.get_profile()  # off: not captured
    kinds = [k for k, _ in blocks(capture.read_bytes())]
    assert kinds == [0x0A0D0D0A, 1, 6, 6, 6, 6]
    packets = [b for k, b in blocks(capture.read_bytes()) if k == 6]
    # The pseudo-header: a request, then its response on the stub pipe.
    assert [p[20:23] for p in packets] == [b"\x01\x00\x00", b"\x01\x01\x00"] * 2
    assert packets[2][20 + 12 + 4:20 + 12 + 8] == struct.pack("<I", 5)  # set-profile


def test_a_path_that_cannot_be_opened_raises_and_traces(tmp_path, caplog):
    with caplog.at_level(logging.WARNING, logger=iccheci.LOGGER_NAME):
        with pytest.raises(iccheci.IccLibError) as e:
            iccheci.set_capture(str(tmp_path))  # a directory
    assert e.value.status == IccLibStatus.ERROR
    assert e.value.call == "IccSetCapture"
    assert any("could not open" in r.getMessage() and str(tmp_path) in r.getMessage()
               for r in caplog.records), [r.getMessage() for r in caplog.records]
