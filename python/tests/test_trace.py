"""The trace level and the trace sent to a Python callable or to logging."""

from __future__ import annotations

import gc
import logging
import sys

import pytest

import iccheci
from iccheci import IccLibStatus

REQUEST_DUMP = ("Func: HeciSendAndReceiveStub() is going to send [20] bytes of request:\n\n"
                "00 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n\n")


def test_the_trace_goes_to_a_callable_until_it_is_removed(start_sim):
    sim = start_sim()
    texts = []
    iccheci.set_trace_sink(lambda t: texts.append(t))  # only the package holds the lambda
    gc.collect()  # the callback must outlive a collection while it is set
    iccheci.set_verbose_level(1)
    with sim.open() as ch:
        ch.get_profile()
        assert texts[0] == REQUEST_DUMP
        assert texts[1].startswith("Func: HeciSendAndReceiveStub() received [24] bytes of "
                                   "response:\n\n00 00 03 00 04 00 00 00 ")
        assert len(texts) == 2
        iccheci.set_verbose_level(0)
        ch.get_profile()
        assert len(texts) == 2  # level 0: silent
        iccheci.set_verbose_level(1)
        iccheci.set_trace_sink(None)
        assert iccheci.trace_sink() is None
        ch.get_profile()  # to standard output now
    assert len(texts) == 2


def test_a_failing_sink_loses_its_text_and_the_call_goes_on(start_sim, monkeypatch):
    sim = start_sim()
    seen = []
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def sink(text):
        seen.append(text)
        raise RuntimeError("sink failed")

    iccheci.set_trace_sink(sink)
    iccheci.set_verbose_level(1)
    with sim.open() as ch:
        assert ch.get_profile().profile_byte == 4
    assert len(seen) == 2
    assert [type(u.exc_value) for u in reported] == [RuntimeError, RuntimeError]


def test_the_trace_goes_to_logging(start_sim, caplog):
    sim = start_sim()
    iccheci.trace_to_logging("iccheci.test", logging.INFO)
    iccheci.set_verbose_level(1)
    with caplog.at_level(logging.INFO, logger="iccheci.test"):
        with sim.open() as ch:
            ch.get_profile()
    records = [r for r in caplog.records if r.name == "iccheci.test"]
    assert [r.levelno for r in records] == [logging.INFO, logging.INFO]
    assert records[0].getMessage() == REQUEST_DUMP.rstrip("\n")


def test_the_verbose_level_takes_0_to_2():
    for level in (0, 1, 2):
        iccheci.set_verbose_level(level)
    with pytest.raises(iccheci.IccLibError) as e:
        iccheci.set_verbose_level(3)
    assert e.value.status is IccLibStatus.ERROR
    for bad, error in ((256, ValueError), (-1, ValueError), ("1", TypeError), (None, TypeError)):
        with pytest.raises(error):
            iccheci.set_verbose_level(bad)
    with pytest.raises(TypeError):
        iccheci.set_trace_sink("not callable")
