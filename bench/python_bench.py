#!/usr/bin/env python3
"""The Python package's get_profile() against a bare ctypes call of the same
export, IccHeciGetProfileCmd, each over a stub channel of its own, against the
iccsim that serves XDG_RUNTIME_DIR (bench/tool_bench.sh starts one). Timed
with timeit in 15 rounds of CALLS calls that take turns, the best of each;
prints seconds per call and the ratio.

    ICCHECI_LIBRARY=build/linux/lib/libiccheci.so PYTHONPATH=python \\
        python3 bench/python_bench.py [CALLS]
"""
import ctypes
import json
import os
import sys
import timeit

import iccheci

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
ROUNDS = 15


def timed(call):
    """Seconds per call of one timeit run of CALLS calls."""
    call()
    return timeit.timeit(call, number=CALLS) / CALLS


def package_round():
    with iccheci.open_stub() as ch:
        return timed(lambda: ch.get_profile(timeout_ms=1000))


def bare_round(lib):
    u8, u32 = ctypes.c_uint8, ctypes.c_uint32
    f = lib.IccHeciGetProfileCmd
    handle = ctypes.c_void_p()
    if lib.HeciChannelOpenStub(ctypes.byref(handle)) != 0:
        sys.exit("python_bench: no iccsim serves the stub pipe")
    b, p, fl, n, icc = u8(), u8(), u8(), u8(), u32()
    refs = [ctypes.byref(x) for x in (b, p, fl, n, icc)]

    def call():
        if f(1, handle, 1000, 0, 0, 0, 0, *refs) != 0 or icc.value != 0:
            raise RuntimeError("IccHeciGetProfileCmd failed")
    try:
        return timed(call)
    finally:
        lib.HeciChannelClose(handle)


def bare_library():
    lib = ctypes.CDLL(os.environ["ICCHECI_LIBRARY"])
    u8, u32 = ctypes.c_uint8, ctypes.c_uint32
    lib.HeciChannelOpenStub.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.HeciChannelOpenStub.restype = u32
    lib.HeciChannelClose.argtypes = [ctypes.c_void_p]
    lib.HeciChannelClose.restype = u32
    lib.IccHeciGetProfileCmd.argtypes = [u8, ctypes.c_void_p, u32, u8, u32, u32, u32] + [
        ctypes.POINTER(u8)] * 4 + [ctypes.POINTER(u32)]
    lib.IccHeciGetProfileCmd.restype = u32
    return lib


def main():
    iccheci.set_verbose_level(0)
    lib = bare_library()
    # Rounds that take turns, each on a channel of its own (iccsim serves one
    # client at a time), so that a slower moment of the machine hits both;
    # the best round of each.
    pkg, raw = [], []
    for _ in range(ROUNDS):
        pkg.append(package_round())
        raw.append(bare_round(lib))
    pkg, raw = min(pkg), min(raw)
    print(json.dumps({"python_get_profile_s": pkg, "bare_ctypes_s": raw,
                      "ratio": pkg / raw, "calls": CALLS}))


if __name__ == "__main__":
    main()
