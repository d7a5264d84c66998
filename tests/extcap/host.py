#!/usr/bin/python3
"""A host program in Python for the capture tests: a session over the stub
pipe through the iccheci package, one line per call."""
import iccheci

iccheci.set_trace_sink(None)
with iccheci.open_stub() as ch:
    print("get-profile", ch.get_profile(timeout_ms=2000))
    try:
        ch.set_profile(3, timeout_ms=2000)
        print("set-profile done")
    except iccheci.FirmwareRefused as e:
        print("set-profile refused", e.icc_status)
    print("get-clock-enables-mask", ch.get_clock_enables_mask(1, timeout_ms=2000))
    print("get-debug-data", ch.get_debug_data(timeout_ms=2000).hex())
