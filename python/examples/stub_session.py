#!/usr/bin/env python3
"""A short session on the stub pipe: read the profile, set the clock
enables, and print the library's trace.

With the Debian packages python3-iccheci and iccheci-tools (the simulator),
this example is /usr/share/doc/iccheci/examples/python/stub_session.py, and
the package finds the installed library by itself. Start the simulator first,
in the same runtime directory (XDG_RUNTIME_DIR), and wait for its "ready":

    iccsim 2>iccsim.log &
    timeout 10 sh -c 'until grep -q ready iccsim.log; do sleep 0.1; done'
    python3 /usr/share/doc/iccheci/examples/python/stub_session.py
    kill %1

After cmake --install into a prefix, it is
<prefix>/share/doc/iccheci/examples/python/stub_session.py, and the
simulator <prefix>/bin/iccsim; the package is installed beside the library,
which it finds by itself (the install prints the PYTHONPATH line to use when
python3 does not search the package's directory).

From a build tree: PYTHONPATH=python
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
