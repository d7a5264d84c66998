"""A host tool of the kind the example suite tests: it talks to the firmware
through the iccheci package (here, in the test's own process)."""

import iccheci


def switch_profile(profile: int) -> int:
    """Selects profile and returns the profile the firmware then reports."""
    with iccheci.open_stub() as ch:
        ch.set_profile(profile, timeout_ms=2000)
        return ch.get_profile(timeout_ms=2000).profile


def enable_clocks(client: str, word1: int, word2: int) -> None:
    """Sets the clock enables over the HECI device."""
    with iccheci.open_device(client) as ch:
        ch.set_clock_enables(word1, word2, timeout_ms=2000)
