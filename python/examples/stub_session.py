#!/usr/bin/env python3
"""A short session on the stub pipe: read the profile, set the clock
enables, and print the library's trace.

Installed by ``cmake --install`` as <prefix>/share/doc/iccheci/examples/python/
stub_session.py, beside the package (<prefix>/lib/python3.X/dist-packages or
site-packages, which install names, with the PYTHONPATH line to use when
python3 does not search it) and the library, which the package finds by
itself. Start the simulator first, in the same runtime directory; with the
prefix /usr/local:

    export XDG_RUNTIME_DIR=$(mktemp -d)
    /usr/local/bin/iccsim &
    python3 /usr/local/share/doc/iccheci/examples/python/stub_session.py

From a build tree instead: PYTHONPATH=python
ICCHECI_LIBRARY=build/linux/lib/libiccheci.so python3 python/examples/stub_session.py
"""

import sys
from typing import List

import iccheci


def session(trace: List[str]) -> None:
    iccheci.set_trace_sink(trace.append)  # one text per line or hex dump
    iccheci.set_verbose_level(1)
    try:
        with iccheci.open_stub() as ch:
            p = ch.get_profile()
            print("profile %d (profile byte %d, flag %d, nibble %d)"
                  % (p.profile, p.profile_byte, p.profile_flag, p.profile_nibble))
            mask = ch.get_clock_enables_mask()
            print("clocks the host may switch: %08x %08x" % (mask.word1, mask.word2))
            enables = (0x0F & mask.word1, 0)
            ch.set_clock_enables(*enables)
            print("clock enables set to %08x %08x" % enables)
    finally:
        iccheci.set_verbose_level(0)
        iccheci.trace_to_logging()  # the package's default again


def main() -> int:
    trace: List[str] = []
    try:
        session(trace)
    except iccheci.FirmwareRefused as e:
        print("refused: %s" % e, file=sys.stderr)
        return 1
    except (iccheci.IccLibError, iccheci.LibraryLoadError) as e:
        print("failed: %s" % e, file=sys.stderr)
        return 1
    print("\ntrace:")
    for text in trace:
        print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
