# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)
"""What the iccheci.firmware modules share.

Every module talks to the firmware through the Python package ``iccheci`` on
the managed host, which loads the iccheci library. This file:

- imports the package and loads the library, and fails the module with a
  message that says what to install when either is missing (never a Python
  traceback);
- holds the options every module takes (``channel``, ``client_guid``,
  ``timeout_ms``, ``runtime_dir``) and checks them;
- runs the module's whole conversation with the firmware in a child process
  under one deadline, fixed when the conversation starts. The library bounds
  each wait of the device path by ``timeout_ms``, but the stub pipe waits for
  its peer without a limit; the deadline bounds both, so that a firmware or a
  simulator that stops answering fails the host in bounded time instead of
  hanging the play. When it passes, the child is killed, which ends the
  blocked call with it;
- turns the package's exceptions into failure messages: a library status
  with its name, a firmware refusal with its IccStatus and the name of that
  status.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import select
import signal
import time
import uuid

#: Names of the IccStatus values that the firmware's clock controller
#: answers with, as iccsim gives them too (docs/iccsim.md, "Firmware
#: statuses"). A value outside this table is named "unknown".
ICC_STATUS_NAMES = {
    0x00: "Success",
    0x01: "UnknownCommand",
    0x02: "BadApiVersion",
    0x03: "BadLength",
    0x04: "InvalidParameter",
    0x05: "NotFound",
    0x06: "RegisterLocked",
    0x07: "NoSuchRegister",
    0x08: "NotPermitted",
    0x09: "AfterEndOfPost",
    0x0A: "StorageFull",
    0x1B: "LockListFrozen",
}

#: What the deadline allows for opening the channel, beyond the exchanges.
OPEN_ALLOWANCE_MS = 2000
#: The longest per-wait time limit a module takes (one hour).
MAX_TIMEOUT_MS = 3600 * 1000

#: The options every module takes.
CHANNEL_ARGS = dict(
    channel=dict(type="str", choices=["stub", "device"], default="stub"),
    client_guid=dict(type="str"),
    timeout_ms=dict(type="int", default=5000),
    runtime_dir=dict(type="path"),
)

#: What to install, named in the failures below.
INSTALL_PACKAGE = ("install the Debian package python3-iccheci from the iccheci release "
                   "(or pip install iccheci's python/ directory), or put the directory that "
                   "holds the package iccheci on PYTHONPATH")
INSTALL_LIBRARY = ("install the Debian package libiccheci0 from the iccheci release, or set "
                   "ICCHECI_LIBRARY to the library's path (libiccheci.so.0, iccheci.dll)")

#: The methods of iccheci.Channel that the modules call.
NEEDED_METHODS = ("get_profile", "set_profile", "set_clock_enables", "get_clock_enables_mask",
                  "get_lock_list", "set_lock_list", "get_clock_capabilities",
                  "get_clock_range", "get_record", "write_uob_record",
                  "read_registers", "write_registers", "get_debug_data", "end_of_post",
                  "send_and_receive")


def icc_status_name(status):
    """The name of a firmware status (``"NotPermitted"``), ``"unknown"`` for
    a value outside the table."""
    return ICC_STATUS_NAMES.get(status, "unknown")


def channel_argument_spec(**extra):
    """The argument_spec of a module: the channel options and ``extra``."""
    options = dict((k, dict(v)) for k, v in CHANNEL_ARGS.items())
    options.update(extra)
    return options


def check_uint(module, name, value, bits):
    """Fails the module unless ``value`` fits ``bits`` unsigned bits."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < (1 << bits):
        module.fail_json(msg="%s must be 0 to %d (0x%X), not %r"
                         % (name, (1 << bits) - 1, (1 << bits) - 1, value))
    return value


def hex32(value):
    return "0x%08x" % value


class ModuleFailure(Exception):
    """A failure of the conversation, carried from the child to the module."""

    def __init__(self, msg, **fields):
        Exception.__init__(self, msg)
        self.msg = msg
        self.fields = fields


def load_package(module):
    """Imports ``iccheci`` and loads its library; fails the module, naming
    what to install, if either cannot be had. Returns the package."""
    try:
        import iccheci  # pylint: disable=import-outside-toplevel
    except ImportError as e:
        module.fail_json(msg="the Python package iccheci is not installed for %s on this host "
                             "(%s): %s" % (_interpreter(), e, INSTALL_PACKAGE),
                         failure=dict(kind="missing-package"))
    missing = [m for m in NEEDED_METHODS if not hasattr(getattr(iccheci, "Channel", None), m)]
    if missing or not hasattr(iccheci, "open_stub"):
        module.fail_json(msg="the Python package iccheci at %s lacks %s, which this collection "
                             "needs: %s of the same release as the collection"
                         % (os.path.dirname(getattr(iccheci, "__file__", "?") or "?"),
                            ", ".join(missing or ["open_stub"]), INSTALL_PACKAGE),
                         failure=dict(kind="missing-package"))
    try:
        iccheci.library()
    except OSError as e:  # iccheci.LibraryLoadError
        module.fail_json(msg="the iccheci library could not be loaded (%s): %s"
                             % (e, INSTALL_LIBRARY),
                         failure=dict(kind="missing-library"))
    return iccheci


def _interpreter():
    import sys  # pylint: disable=import-outside-toplevel
    return sys.executable or "python"


class Conversation:
    """One module run's conversation with the firmware.

    ``Conversation(module, exchanges).run(work)`` opens the channel that the
    options name and calls ``work(channel, step)`` with it, in a child
    process; ``work`` returns what the module reports, made of plain values
    (dicts, lists, numbers, strings). It may call ``step(text, write=False)``
    before each exchange so that a failure or a timeout can say how far it
    got and whether a write had been sent. The deadline is
    ``exchanges`` x 2 x ``timeout_ms`` (each exchange of the device path has
    two waits of ``timeout_ms``), plus what opening the channel may take.
    """

    def __init__(self, module, exchanges):
        self.module = module
        self.icc = load_package(module)
        p = module.params
        self.kind = p["channel"]
        self.timeout_ms = p["timeout_ms"]
        if not 1 <= self.timeout_ms <= MAX_TIMEOUT_MS:
            module.fail_json(msg="timeout_ms must be 1 to %d, not %d"
                             % (MAX_TIMEOUT_MS, self.timeout_ms))
        self.client_guid = None
        if self.kind == "device":
            if not p["client_guid"]:
                module.fail_json(msg="channel is device but client_guid is missing: give the "
                                     "GUID of the firmware client to connect to")
            try:
                self.client_guid = "{%s}" % str(uuid.UUID(p["client_guid"])).upper()
            except ValueError:
                module.fail_json(msg="client_guid is not a GUID: %r" % p["client_guid"])
        elif p["client_guid"]:
            module.fail_json(msg="client_guid is only for channel: device")
        self.runtime_dir = p["runtime_dir"]
        if self.runtime_dir is not None and not os.path.isdir(self.runtime_dir):
            module.fail_json(msg="runtime_dir %s is not a directory" % self.runtime_dir)
        self.exchanges = exchanges
        self.deadline_s = (2.0 * self.timeout_ms * exchanges + OPEN_ALLOWANCE_MS) / 1000.0

    # ---- What the module reports about the channel ---------------------------

    def _with_runtime_dir(self, fn):
        if self.runtime_dir is None:
            return fn()
        saved = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
        try:
            return fn()
        finally:
            if saved is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = saved

    def channel_facts(self):
        """The channel, as the modules return it."""
        if self.kind == "device":
            return dict(kind="device", client_guid=self.client_guid, stub_pipe=None)
        return dict(kind="stub", client_guid=None,
                    stub_pipe=self._with_runtime_dir(self.icc.stub_pipe_path))

    def describe(self):
        if self.kind == "device":
            return "the HECI device, firmware client %s" % self.client_guid
        return "the stub pipe %s" % self.channel_facts()["stub_pipe"]

    # ---- The conversation ------------------------------------------------------

    def run(self, work):
        """Runs ``work`` in the child; returns its result or fails the module."""
        try:
            return self._run(work)
        except ModuleFailure as f:
            fields = dict(f.fields)
            fields.setdefault("channel", self.channel_facts())
            self.module.fail_json(msg=f.msg, **fields)
        return None  # not reached

    def _run(self, work):
        started = time.monotonic()
        deadline = started + self.deadline_s
        parent = os.getpid()
        try:
            rfd, wfd = os.pipe()
            pid = os.fork()
        except OSError as e:
            raise ModuleFailure("could not start the conversation with the firmware over %s: "
                                "%s" % (self.describe(), e), failure=dict(kind="internal"))
        if pid == 0:  # the child: never returns
            os.close(rfd)
            self._child(wfd, work, parent)
        os.close(wfd)
        data = b""
        timed_out = False
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([rfd], [], [], left)
                if not ready:
                    continue
                chunk = os.read(rfd, 65536)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(rfd)
        if timed_out:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        _, wstatus = os.waitpid(pid, 0)
        messages = []
        for line in data.decode("utf-8", "replace").splitlines():
            try:
                messages.append(json.loads(line))
            except ValueError:
                pass
        steps = [m["step"] for m in messages if "step" in m]
        writes = [m["step"] for m in messages if m.get("write")]
        if timed_out:
            raise ModuleFailure(
                "timed out after %.1f s: no answer from the firmware over %s within the "
                "module's time limit (%d exchange%s of at most 2 x timeout_ms %d ms, and %d ms "
                "to open)%s; the exchange was stopped. Is the firmware or the simulator "
                "stalled?%s"
                % (time.monotonic() - started, self.describe(), self.exchanges,
                   "" if self.exchanges == 1 else "s", self.timeout_ms, OPEN_ALLOWANCE_MS,
                   (", during: " + steps[-1]) if steps else ", while opening the channel",
                   (" A write had been sent (%s): its effect is unknown." % writes[-1])
                   if writes else ""),
                failure=dict(kind="timeout", steps=steps, writes_sent=writes,
                             time_limit_s=self.deadline_s))
        for m in messages:
            if "error" in m:
                err = m["error"]
                msg = err.pop("msg")
                if writes and err.get("kind") not in ("refused",):
                    msg += " (after sending %s: its effect is unknown)" % writes[-1]
                err["steps"] = steps
                err["writes_sent"] = writes
                raise ModuleFailure(msg, failure=err)
            if "result" in m:
                return m["result"]
        how = ("was killed by signal %d" % os.WTERMSIG(wstatus)) if os.WIFSIGNALED(wstatus) \
            else ("exited with %d" % os.WEXITSTATUS(wstatus))
        raise ModuleFailure("the conversation with the firmware over %s ended without a result: "
                            "its process %s%s" % (self.describe(), how,
                                                  (", during: " + steps[-1]) if steps else ""),
                            failure=dict(kind="internal", steps=steps, writes_sent=writes))

    def _child(self, wfd, work, parent):
        code = 0
        try:
            _die_with_parent(parent)
            # Nothing may reach the module's standard output but its result.
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.close(null)
            if self.runtime_dir is not None:
                os.environ["XDG_RUNTIME_DIR"] = self.runtime_dir
            out = os.fdopen(wfd, "w")

            def send(obj):
                out.write(json.dumps(obj) + "\n")
                out.flush()

            last = []

            def step(text, write=False):
                last[:] = [text]
                send(dict(step=text, write=write))

            try:
                send(dict(result=self._converse(work, step)))
            except ModuleFailure as f:
                fields = dict(f.fields)
                fields["msg"] = f.msg
                send(dict(error=fields))
            except Exception as e:  # pylint: disable=broad-except
                send(dict(error=self._explain(e, last[0] if last else None)))
            out.close()
        except BaseException:  # pylint: disable=broad-except
            code = 70
        os._exit(code)  # pylint: disable=protected-access

    def _converse(self, work, step):
        icc = self.icc
        step("opening " + self.describe())
        if self.kind == "device":
            ch = icc.open_device(self.client_guid)
        else:
            ch = icc.open_stub()
        with ch:
            return work(ch, step)

    def _explain(self, e, doing):
        """A failure message and fields for an exception of the package;
        ``doing`` is the step it happened in."""
        icc = self.icc
        during = " (%s)" % doing if doing else ""
        if isinstance(e, icc.FirmwareRefused):
            name = icc_status_name(e.icc_status)
            return dict(kind="refused", call=e.call, icc_status=e.icc_status,
                        icc_status_name=name,
                        msg="the firmware refused %s%s: IccStatus 0x%02X (%s)"
                            % (e.call, during, e.icc_status, name))
        if isinstance(e, icc.IccLibError):
            # The opens' messages name the pipe or the device already.
            where = "" if getattr(e, "detail", "") else " over %s%s" % (self.describe(), during)
            return dict(kind="library", call=e.call, lib_status=int(e.status),
                        lib_status_name=e.status_name, msg="%s%s" % (e, where))
        if isinstance(e, (ValueError, TypeError)):
            return dict(kind="argument", msg="%s" % e)
        return dict(kind="internal", msg="%s: %s" % (type(e).__name__, e))


def _die_with_parent(parent):
    """Linux: the child is killed when the module's process ends, so that a
    module killed from outside leaves no call blocked behind it."""
    try:
        import ctypes  # pylint: disable=import-outside-toplevel
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent ended before the prctl
        os._exit(70)  # pylint: disable=protected-access


def profile_dict(p):
    return dict(profile_byte=p.profile_byte, profile=p.profile, profile_flag=p.profile_flag,
                profile_nibble=p.profile_nibble)


def locks_dict(locks):
    return dict(entries=list(locks.entries), high=locks.high)


def words_dict(w):
    return dict(word1=w.word1, word2=w.word2)
