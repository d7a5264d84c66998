"""``Simulator``: iccsim in a private runtime directory, driven over its
control channel."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from ._control import ChannelLost, ControlConnection, ControlError, control_path_for

#: The environment variable that names the iccsim program to run.
SIMULATOR_VARIABLE = "ICCHECI_SIMULATOR"
#: The firmware client iccsim's built-in state accepts on the device.
DEFAULT_CLIENT = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"
#: Lines of the simulator's standard error that an error about it carries.
TAIL_LINES = 20

StateLike = Union[None, str, "os.PathLike[str]", Mapping[str, Any]]


class SimulatorError(Exception):
    """The simulator could not be found, started or reached."""


class SimulatorDied(SimulatorError):
    """The simulator is no longer running. ``returncode`` is its exit code
    (negative: the signal that ended it) and ``stderr_tail`` its last lines
    on standard error."""

    def __init__(self, message: str, returncode: Optional[int], stderr_tail: str) -> None:
        self.returncode = returncode
        self.stderr_tail = stderr_tail
        super().__init__(message)


class WaitTimeout(SimulatorError, TimeoutError):
    """``wait()`` ran out of time; ``completed`` exchanges had happened."""

    def __init__(self, message: str, completed: int) -> None:
        self.completed = completed
        super().__init__(message)


@dataclass(frozen=True)
class Exchange:
    """One exchange the simulator served, as its control channel logs it."""

    index: int                 #: 0 for the first since the start or the last reset
    client: str                #: "pipe #1", "device #2"
    channel: str               #: "stub" or "device"
    command: str               #: as icctool names it ("get-profile"), or "other"
    request: bytes
    response: Optional[bytes]  #: None: no answer was sent
    fault: Optional[str]       #: the rule of the fault that hit it
    fault_id: Optional[int]
    summary: str               #: what the simulated firmware did
    request_us: int            #: microseconds since the simulator started
    response_us: Optional[int]
    complete: bool             #: answered, or no answer will come

    @classmethod
    def from_json(cls, j: Mapping[str, Any]) -> "Exchange":
        fault = j.get("fault")
        return cls(index=j["index"], client=j["client"], channel=j["channel"],
                   command=j["command"], request=bytes.fromhex(j["request"]),
                   response=None if j["response"] is None else bytes.fromhex(j["response"]),
                   fault=fault["rule"] if fault else None,
                   fault_id=fault["id"] if fault else None, summary=j["summary"],
                   request_us=j["request_us"], response_us=j["response_us"],
                   complete=j["complete"])

    def describe(self) -> str:
        """Three or four lines for a report."""
        head = "#%d %s %s %s" % (self.index, self.client, self.command, self.summary)
        lines = [head, "    request  %s" % _spaced(self.request),
                 "    response %s" % ("(none)" if self.response is None else _spaced(self.response))]
        if self.fault:
            lines.append("    fault    %s (id %s)" % (self.fault, self.fault_id))
        return "\n".join(lines)


def _spaced(b: bytes) -> str:
    return " ".join(b[i:i + 4].hex() for i in range(0, len(b), 4))


def find_simulator(environ: Mapping[str, str] = os.environ) -> str:
    """The iccsim program to run: ``ICCHECI_SIMULATOR`` when set, else the
    one installed beside this package (``<prefix>/bin/iccsim``), else the
    first ``iccsim`` on ``PATH``."""
    named = environ.get(SIMULATOR_VARIABLE, "")
    if named:
        if not os.path.isfile(named):
            raise SimulatorError("%s=%s: no such file" % (SIMULATOR_VARIABLE, named))
        return named
    exe = "iccsim.exe" if sys.platform == "win32" else "iccsim"
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the iccheci package
    d = here
    for _ in range(4):  # <prefix>/lib/python3/dist-packages/iccheci, <prefix>/Lib/site-packages/iccheci
        d = os.path.dirname(d)
        candidate = os.path.join(d, "bin", exe)
        if os.path.isfile(candidate):
            return candidate
    found = shutil.which("iccsim")
    if found:
        return found
    raise SimulatorError("iccsim not found: not in %s, not installed beside %s, not on PATH"
                         % (SIMULATOR_VARIABLE, here))


def _state_key(key: str) -> str:
    """A state file key with the number of a register. key in one spelling,
    so that a field replaces the built-in line it means."""
    if key.startswith("register."):
        try:
            return "register.0x%08x" % int(key[9:], 0)
        except ValueError:
            pass
    return key


def _state_value(key: str, value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, (list, tuple)):
        return " ".join(_state_value(key, v) for v in value)
    text = str(value)
    if "\n" in text or "\r" in text or "#" in text:
        raise ValueError("state field %s: a value cannot hold a line end or '#': %r" % (key, text))
    return text


def state_file_text(default_text: str, fields: Mapping[str, Any]) -> str:
    """The built-in state (``iccsim --print-default-state``) with fields
    replaced, added, or (None) taken out, as a state file."""
    wanted = {_state_key(k): v for k, v in fields.items()}
    out: List[str] = []
    for line in default_text.splitlines():
        body = line.split("#", 1)[0]
        if "=" in body:
            key = _state_key(body.split("=", 1)[0].strip())
            if key in wanted:
                value = wanted.pop(key)
                if value is not None:
                    out.append("%s = %s" % (key, _state_value(key, value)))
                continue
        out.append(line)
    for key, value in wanted.items():
        if value is not None:
            out.append("%s = %s" % (key, _state_value(key, value)))
    return "\n".join(out) + "\n"


_environ_lock = threading.Lock()


class Simulator:
    """iccsim, started in a private runtime directory and driven over its
    control channel. A context manager: the simulator starts on entry and
    is stopped on exit, whatever the block did::

        with Simulator(state={"profile": 2}, faults=["get-profile:status=5:1"]) as sim:
            subprocess.run(["icctool", "get-profile"], env=sim.env)
            sim.set(profile=1)
            assert sim.exchanges[0].command == "get-profile"

    ``state``: None for the built-in state, a mapping of state file fields
    applied over it (``{"profile": 2, "register.0x08": [5, 5]}``), or the path
    of a state file. ``faults``: rules as ``--fault`` takes them, armed from
    the first exchange. ``device``: serve the HECI device as well as the stub
    pipe (one state). ``max_clients``, ``quiet`` and ``args`` go to iccsim's
    command line; ``program`` replaces ``find_simulator()``.

    On Windows the stub pipe's name is the same for every process: one
    simulator at a time.
    """

    def __init__(self, state: StateLike = None, faults: Iterable[str] = (), device: bool = False,
                 *, max_clients: Optional[int] = None, quiet: bool = False,
                 args: Sequence[str] = (), program: Optional[str] = None,
                 start_timeout: float = 30.0) -> None:
        self._state_arg = state
        self._faults = [str(f) for f in faults]
        self.device = device
        self._max_clients = max_clients
        self._quiet = quiet
        self._args = list(args)
        self._program = program
        self._start_timeout = start_timeout
        self._proc: Optional[subprocess.Popen] = None
        self._log = None
        self._conn: Optional[ControlConnection] = None
        self._lock = threading.Lock()
        self.runtime_dir: Optional[str] = None
        self.control_path: Optional[str] = None
        self.log_path: Optional[str] = None
        self.program: Optional[str] = None

    # ---- Life ----------------------------------------------------------------

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def start(self) -> "Simulator":
        """Starts the simulator and waits until it serves (``start_timeout``)."""
        if self._proc is not None:
            raise SimulatorError("this simulator has been started already")
        self.program = self._program or find_simulator()
        # Short, for the socket paths under it.
        self.runtime_dir = tempfile.mkdtemp(prefix="iccsim-")
        self.control_path = control_path_for(self.runtime_dir)
        self.log_path = os.path.join(self.runtime_dir, "iccsim.log")
        argv = [self.program, "--control", self.control_path]
        if isinstance(self._state_arg, Mapping):
            default = subprocess.run([self.program, "--print-default-state"],
                                     capture_output=True, text=True, timeout=30)
            if default.returncode != 0:
                self._remove_runtime_dir()
                raise SimulatorError("%s --print-default-state failed (exit %d): %s"
                                     % (self.program, default.returncode, default.stderr.strip()))
            path = os.path.join(self.runtime_dir, "state.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(state_file_text(default.stdout, self._state_arg))
            argv += ["--state", path]
        elif self._state_arg is not None:
            argv += ["--state", os.fspath(self._state_arg)]
        for f in self._faults:
            argv += ["--fault", f]
        if self.device:
            argv += ["--device", "--pipe"]
        if self._max_clients is not None:
            argv += ["--max-clients", str(self._max_clients)]
        if self._quiet:
            argv.append("-q")
        argv += self._args
        self._log = open(self.log_path, "wb")
        try:
            self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=self._log,
                                          env=self.env)
        except OSError as e:
            self._log.close()
            self._remove_runtime_dir()
            raise SimulatorError("cannot start %s: %s" % (self.program, e)) from e
        deadline = time.monotonic() + self._start_timeout
        while True:
            if b" ready\n" in self._read_log():
                break
            if self._proc.poll() is not None:
                died = self._died("iccsim did not start")
                self.stop()
                raise died
            if time.monotonic() > deadline:
                tail = self.stderr_tail()
                self.stop()
                raise SimulatorError("iccsim did not get ready within %.0f s; its last lines:\n%s"
                                     % (self._start_timeout, tail))
            time.sleep(0.02)
        try:
            self._conn = ControlConnection(self.control_path)
        except OSError as e:
            tail = self.stderr_tail()
            self.stop()
            raise SimulatorError("cannot connect to the control channel %s: %s; iccsim's last "
                                 "lines:\n%s" % (self.control_path, e, tail)) from e
        return self

    def stop(self) -> Optional[int]:
        """Stops the simulator (SIGTERM, then SIGKILL after 10 s) and removes
        its runtime directory; its exit code, None if it never started."""
        code = None
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self._proc is not None:
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(10)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait(10)
            code = self._proc.returncode
        if self._log is not None:
            self._log.close()
            self._log = None
        self._remove_runtime_dir()
        return code

    def _remove_runtime_dir(self) -> None:
        if self.runtime_dir is not None and os.path.isdir(self.runtime_dir):
            # The log is kept for a report made after the stop.
            try:
                with open(self.log_path or "", "rb") as f:
                    self._final_log = f.read()
            except OSError:
                self._final_log = b""
            shutil.rmtree(self.runtime_dir, ignore_errors=True)

    @property
    def pid(self) -> Optional[int]:
        return self._proc.pid if self._proc is not None else None

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    @property
    def env(self) -> Dict[str, str]:
        """This process's environment with what a host program needs to find
        this simulator (``XDG_RUNTIME_DIR``), and ``ICCSIM_CONTROL``, its
        control channel: hand it to a subprocess under test."""
        if self.runtime_dir is None:
            raise SimulatorError("the simulator has not been started")
        env = dict(os.environ)
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["ICCSIM_CONTROL"] = self.control_path or ""
        return env

    def open_channel(self, device: Optional[bool] = None):
        """Opens a channel of this process to the simulator: the device when
        ``device`` (default: whether it serves the device), else the stub
        pipe. ``XDG_RUNTIME_DIR`` is set to the simulator's for the open."""
        import iccheci  # the bindings; not needed by the rest of this module

        self._check_alive()
        use_device = self.device if device is None else device
        with _environ_lock:
            old = os.environ.get("XDG_RUNTIME_DIR")
            os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir or ""
            try:
                if use_device:
                    return iccheci.open_device(self.state.get("client_guid", DEFAULT_CLIENT))
                return iccheci.open_stub()
            finally:
                if old is None:
                    del os.environ["XDG_RUNTIME_DIR"]
                else:
                    os.environ["XDG_RUNTIME_DIR"] = old

    # ---- Its standard error ------------------------------------------------

    def _read_log(self) -> bytes:
        if self.log_path is None:
            return b""
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except OSError:
            return getattr(self, "_final_log", b"")

    def stderr_tail(self, lines: int = TAIL_LINES) -> str:
        """The simulator's last lines on standard error."""
        text = self._read_log().decode("utf-8", "replace")
        return "\n".join(text.splitlines()[-lines:])

    def _died(self, what: str) -> SimulatorDied:
        code = self._proc.returncode if self._proc is not None else None
        if code is None:
            how = "is not answering"
        elif code < 0:
            try:
                how = "was killed by signal %d (%s)" % (-code, signal.Signals(-code).name)
            except ValueError:
                how = "was killed by signal %d" % -code
        else:
            how = "exited with code %d" % code
        tail = self.stderr_tail()
        return SimulatorDied("%s: iccsim (pid %s) %s; its last lines on standard error:\n%s"
                             % (what, self.pid, how, tail), code, tail)

    def _check_alive(self) -> None:
        if self._proc is None or self._conn is None:
            raise SimulatorError("the simulator is not running (not started, or stopped)")
        if self._proc.poll() is not None:
            raise self._died("the simulator has died")

    # ---- The control channel -------------------------------------------------

    def request(self, name: str, timeout: Optional[float] = None, **members: Any) -> Dict[str, Any]:
        """One control request and its answer (see docs/testing.md);
        ``ControlError`` when iccsim refuses it, ``SimulatorDied`` when it
        has gone."""
        with self._lock:
            self._check_alive()
            assert self._conn is not None
            try:
                return self._conn.request(name, timeout=timeout, **members)
            except ChannelLost:
                try:
                    self._proc.wait(5)  # type: ignore[union-attr]
                except subprocess.TimeoutExpired:
                    pass
                raise self._died("the control channel closed") from None

    @property
    def state(self) -> Dict[str, Any]:
        """The whole state, under the state file's names."""
        return self.request("state")["state"]

    @property
    def faults(self) -> List[Dict[str, Any]]:
        """The faults armed: ``{"id", "rule", "remaining"}`` each."""
        return self.request("state")["faults"]

    def set(self, fields: Optional[Mapping[str, Any]] = None, **more: Any) -> Dict[str, Any]:
        """Changes fields of the state, all or none, checked as the state file
        is; None takes a field out. Fields whose names are no Python names
        go in the mapping: ``set({"register.0x08": [1, 1]}, profile=2)``.
        Returns the new state."""
        changes: Dict[str, Any] = dict(fields or {})
        changes.update(more)
        for k, v in changes.items():
            if isinstance(v, (bytes, bytearray)):
                changes[k] = bytes(v).hex()
        return self.request("set", fields=changes)["state"]

    def fault(self, rule: str, count: Optional[int] = None) -> int:
        """Arms a fault, ``TARGET:KIND[=VALUE]`` (with ``:COUNT`` or
        ``count``); it hits from the next exchange on. Returns its id."""
        if count is not None:
            rule = "%s:%d" % (rule, count)
        return self.request("fault-add", fault=rule)["fault"]["id"]

    def clear_faults(self, id: Optional[int] = None) -> int:
        """Clears one fault by its id, or all; how many were cleared."""
        if id is None:
            return self.request("fault-clear")["cleared"]
        return self.request("fault-clear", id=id)["cleared"]

    def exchanges_since(self, index: int = 0) -> List[Exchange]:
        """The exchanges from index on (all those the log still holds)."""
        out: List[Exchange] = []
        while True:
            a = self.request("exchanges", since=index, limit=10000)
            out.extend(Exchange.from_json(e) for e in a["exchanges"])
            if not a["exchanges"] or a["next"] >= a["end"]:
                return out
            index = a["next"]

    @property
    def exchanges(self) -> List[Exchange]:
        """Every exchange since the start or the last reset, in the order served."""
        return self.exchanges_since(0)

    def wait(self, count: int, timeout: float = 10.0) -> int:
        """Blocks until ``count`` exchanges are complete (since the start or
        the last reset); ``WaitTimeout`` after ``timeout`` seconds."""
        ms = int(timeout * 1000)
        try:
            a = self.request("wait", timeout=timeout + 30, count=count, timeout_ms=ms)
        except ControlError as e:
            if e.field == "timeout_ms" and "completed" in e.answer:
                raise WaitTimeout("waited %.1f s for %d exchanges: %s" % (timeout, count, e.why),
                                  e.answer["completed"]) from None
            raise
        return a["completed"]

    def reset(self) -> Dict[str, Any]:
        """The start-up state and faults again, and an empty exchange log."""
        return self.request("reset")["state"]

    def describe_exchanges(self) -> str:
        """The exchange log as text for a report, or why there is none."""
        if self._proc is None:
            return "(the simulator was not started)"
        try:
            exchanges = self.exchanges
        except SimulatorDied as e:
            return str(e)
        except (SimulatorError, ControlError, OSError) as e:
            return "(the exchange log could not be read: %s)" % e
        if not exchanges:
            return "(no exchange)"
        return "\n".join(e.describe() for e in exchanges)


__all__ = ["ControlError", "DEFAULT_CLIENT", "Exchange", "SIMULATOR_VARIABLE", "Simulator",
           "SimulatorDied", "SimulatorError", "WaitTimeout", "find_simulator", "state_file_text"]
