"""The client end of iccsim's control channel: one JSON object per line each
way, over an AF_UNIX stream socket (Linux) or a named pipe (Windows)."""

from __future__ import annotations

import json
import os
import socket
import sys
import time
from typing import Any, Dict, Optional

#: The schema version of the requests and answers this client speaks.
SCHEMA_VERSION = 1


class ControlError(Exception):
    """iccsim refused a control request: ``field`` names the member or state
    field at fault (``None`` for the line as a whole), ``why`` says why, and
    ``answer`` is the whole answer object. The simulator's state is as it was
    before the request."""

    def __init__(self, request: str, field: Optional[str], why: str,
                 answer: Dict[str, Any]) -> None:
        self.request = request
        self.field = field
        self.why = why
        self.answer = answer
        where = "%s: " % field if field else ""
        super().__init__("iccsim refused the %s request: %s%s" % (request or "control", where, why))


class ChannelLost(Exception):
    """The control channel closed: the simulator has gone."""


class ControlConnection:
    """One connection to the control channel. ``request()`` sends one object
    and returns its answer; requests on one connection are answered in
    order. Not for use from several threads at once."""

    def __init__(self, path: str, timeout: float = 30.0) -> None:
        self.path = path
        self._timeout = timeout
        self._buffer = b""
        if sys.platform == "win32":
            # A byte-mode named pipe opens as a file; while its instances
            # are all taken (a moment after each connect) it is busy.
            deadline = time.monotonic() + timeout
            while True:
                try:
                    self._file = open(path, "r+b", buffering=0)
                    break
                except OSError as e:
                    if getattr(e, "winerror", None) != 231 or time.monotonic() > deadline:
                        raise
                    time.sleep(0.01)
            self._sock = None
        else:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(timeout)
            try:
                self._sock.connect(path)
            except OSError:
                self._sock.close()
                raise

    def close(self) -> None:
        if self._sock is not None:
            self._sock.close()
        else:
            self._file.close()

    def send_line(self, line: bytes) -> None:
        """Sends raw bytes (a line end is not added)."""
        try:
            if self._sock is not None:
                self._sock.sendall(line)
            else:
                self._file.write(line)
        except OSError as e:
            raise ChannelLost("cannot send to the control channel %s: %s" % (self.path, e)) from e

    def read_line(self, timeout: Optional[float] = None) -> bytes:
        """The next answer line, without its line end."""
        while b"\n" not in self._buffer:
            try:
                if self._sock is not None:
                    self._sock.settimeout(timeout if timeout is not None else self._timeout)
                    chunk = self._sock.recv(65536)
                else:
                    chunk = self._file.read(65536)
            except socket.timeout as e:
                raise TimeoutError("no answer on the control channel %s within %.1f s"
                                   % (self.path, timeout or self._timeout)) from e
            except OSError as e:
                raise ChannelLost("cannot read the control channel %s: %s" % (self.path, e)) from e
            if not chunk:
                raise ChannelLost("the control channel %s closed" % self.path)
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line

    def request(self, name: str, timeout: Optional[float] = None, **members: Any) -> Dict[str, Any]:
        """Sends ``{"request": name, **members}`` and returns the answer;
        raises ``ControlError`` when the answer is an error."""
        body = dict(members, request=name)
        self.send_line(json.dumps(body).encode("utf-8") + b"\n")
        answer = json.loads(self.read_line(timeout).decode("utf-8"))
        if not answer.get("ok"):
            error = answer.get("error") or {}
            raise ControlError(name, error.get("field"), error.get("why", "(no reason given)"),
                               answer)
        return answer


def control_path_for(runtime_dir: str) -> str:
    """Where a simulator in runtime_dir serves its control channel."""
    if sys.platform == "win32":
        return r"\\.\pipe\iccsim-control-%d-%s" % (os.getpid(), os.path.basename(runtime_dir))
    return os.path.join(runtime_dir, "control")
