"""pytest plugin: a simulator per test.

Fixtures:
  ``iccsim``         a started ``Simulator`` serving the stub pipe;
  ``iccsim_device``  one serving the HECI device as well (one state).
Both set ``XDG_RUNTIME_DIR`` for the test, so that a host in the test's own
process (``iccheci.open_stub()``) finds the simulator; a subprocess gets
``sim.env``. The simulator is stopped when the test ends, however it ends.

Marker ``@pytest.mark.iccsim(state=..., faults=[...], **options)``: how the
fixtures start it (the arguments of ``Simulator``).

When a test that used one fails, its report gets a section "iccsim
exchanges": every exchange the simulator served, or, if it died, its last
lines on standard error.

Found through the ``pytest11`` entry point once the package is installed;
from a source tree, ``pytest -p iccheci.testing.pytest_plugin``.
"""

from __future__ import annotations

from typing import Any, Dict, Iterator, List

import pytest

from ._simulator import Simulator

MARKER = "iccsim"
_SECTION = "iccsim exchanges"
_ATTR = "_iccheci_simulators"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "iccsim(state=None, faults=(), **options): how the iccsim and iccsim_device fixtures "
        "start the simulator (the arguments of iccheci.testing.Simulator)")


def _options(request: pytest.FixtureRequest) -> Dict[str, Any]:
    marker = request.node.get_closest_marker(MARKER)
    if marker is None:
        return {}
    if marker.args:
        raise pytest.UsageError("@pytest.mark.iccsim takes keyword arguments only "
                                "(state=..., faults=[...]), not %r" % (marker.args,))
    return dict(marker.kwargs)


def _started(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch,
             device: bool) -> Iterator[Simulator]:
    options = _options(request)
    if device:
        options["device"] = True
    sim = Simulator(**options)
    sim.start()
    sims: List[Simulator] = getattr(request.node, _ATTR, [])
    sims.append(sim)
    setattr(request.node, _ATTR, sims)
    monkeypatch.setenv("XDG_RUNTIME_DIR", sim.runtime_dir or "")
    try:
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def iccsim(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Iterator[Simulator]:
    """A simulator serving the stub pipe, started for this test."""
    yield from _started(request, monkeypatch, device=False)


@pytest.fixture
def iccsim_device(request: pytest.FixtureRequest,
                  monkeypatch: pytest.MonkeyPatch) -> Iterator[Simulator]:
    """A simulator serving the HECI device and the stub pipe, on one state,
    started for this test (Linux)."""
    yield from _started(request, monkeypatch, device=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for sim in getattr(item, _ATTR, []):
        report.sections.append((_SECTION, sim.describe_exchanges()))
