"""The library's statuses and the exceptions that report failures.

One rule for the whole package: a call whose library status is not
``IccLibStatus.SUCCESS`` raises ``IccLibError``; a firmware refusal (the
library succeeded, the firmware answered with a non-zero IccStatus) raises
``FirmwareRefused``. A method that returns has succeeded on both counts.
"""

from __future__ import annotations

from enum import IntEnum
from typing import Union


class IccLibStatus(IntEnum):
    """The library's status of every call that does work (``IccLibStatus``)."""

    SUCCESS = 0x00000000
    #: A verbose level above 2; a device that cannot be opened or connected;
    #: a stub pipe whose read mode cannot be set.
    ERROR = 0x20000000
    #: The stub pipe could not be opened.
    PIPE_OPEN_ERROR = 0x20000001
    #: The stub pipe stayed busy: no free instance within the wait.
    PIPE_WAIT_ERROR = 0x20000002
    #: The response does not echo the request's command.
    RESPONSE_MISMATCH = 0x20000003
    #: The response's size does not fit the command.
    INVALID_RESPONSE_SIZE = 0x20000004
    #: The response did not come: the wait failed or ran out of time, or the
    #: read failed (a peer that went away).
    RECEIVE_ERROR = 0x20000005
    #: The request could not be sent (or its write did not complete in time).
    SEND_ERROR = 0x20000006
    #: The caller's data does not fit the 2048-byte request, or the response
    #: carries more than the caller's capacity.
    BUFFER_TOO_SMALL = 0x20000007
    #: A required pointer was null.
    NULL_PARAMETER = 0x20000008


class IccError(Exception):
    """Base of the exceptions that this package raises for a failed call."""


class IccLibError(IccError):
    """A library call returned a status other than ``IccLibStatus.SUCCESS``.

    ``status`` is the status (an ``IccLibStatus``, or a plain int for a value
    this package does not know), ``status_name`` the library's name for it
    (``"IccLibReceiveError"``), ``call`` the export that returned it and
    ``detail`` what was tried and the likely cause, where the package knows
    them (the opens), else ``""``.
    """

    def __init__(self, status: int, call: str, status_name: str, detail: str = "") -> None:
        self.status: Union[IccLibStatus, int] = _as_status(status)
        self.status_name = status_name
        self.call = call
        self.detail = detail
        message = "%s: %s (0x%08X)" % (call, status_name, status)
        super().__init__(message + ": " + detail if detail else message)


class OutOfStep(IccLibError):
    """A device channel failed to send or receive earlier; reopen it.

    A late answer to the failed request may still arrive and would be taken
    for the next call's, so every command on the channel raises this until
    ``Channel.reopen()``. ``status`` is the status of the failure that put the
    channel out of step.
    """

    def __init__(self, cause: int, call: str, status_name: str) -> None:
        super().__init__(cause, call, status_name)
        self.args = ("%s: out of step after %s: reopen the channel" % (call, status_name),)


class FirmwareRefused(IccError):
    """The firmware answered with a non-zero IccStatus: the request was refused.

    ``icc_status`` is the firmware's status, ``call`` the export that carried
    the request. The library itself succeeded.
    """

    def __init__(self, icc_status: int, call: str) -> None:
        self.icc_status = icc_status
        self.call = call
        super().__init__("%s: the firmware refused with IccStatus %d (0x%X)"
                         % (call, icc_status, icc_status))


class ChannelClosedError(IccError, ValueError):
    """A command was called on a channel that is closed."""


def _as_status(value: int) -> Union[IccLibStatus, int]:
    try:
        return IccLibStatus(value)
    except ValueError:
        return value
