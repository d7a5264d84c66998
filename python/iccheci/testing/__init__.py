"""Testing host tools against ``iccsim``, the simulated firmware.

``Simulator`` starts iccsim in a private runtime directory and drives it
over its control channel: read and change the firmware's state while a host
runs, arm faults after the host has opened its channel, read what the host
sent and wait for it::

    from iccheci.testing import Simulator

    with Simulator(state={"profile": 1}) as sim:
        subprocess.run(["icctool", "set-profile", "2"], env=sim.env, check=True)
        sim.wait(1)
        assert sim.exchanges[0].request[20] == 2
        assert sim.state["profile"] == 2

The pytest plugin (``iccheci.testing.pytest_plugin``, registered as a
``pytest11`` entry point) gives the fixtures ``iccsim`` and
``iccsim_device`` and the marker ``@pytest.mark.iccsim(state=..., faults=[...])``.
See docs/testing.md.
"""

from ._control import ControlError
from ._simulator import (
    DEFAULT_CLIENT,
    SIMULATOR_VARIABLE,
    Exchange,
    Simulator,
    SimulatorDied,
    SimulatorError,
    WaitTimeout,
    find_simulator,
)

__all__ = ["ControlError", "DEFAULT_CLIENT", "Exchange", "SIMULATOR_VARIABLE", "Simulator",
           "SimulatorDied", "SimulatorError", "WaitTimeout", "find_simulator"]
