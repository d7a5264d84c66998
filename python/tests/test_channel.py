"""The package against iccsim: every command on the stub pipe and the device,
refusals and library failures as their exceptions, the out-of-step rule, a
peer that dies in the middle of a call, and argument checks."""

from __future__ import annotations

import threading
import time
import uuid

import pytest

import iccheci
from conftest import CLIENT, words
from iccheci import IccLibStatus


def test_every_command_answers(start_sim, path):
    sim = start_sim(device=path == "device")
    with sim.open() as ch:
        assert ch.kind is (iccheci.ChannelKind.DEVICE if path == "device"
                           else iccheci.ChannelKind.STUB)

        assert ch.get_profile() == iccheci.Profile(4, 0, 0, 0)
        ch.set_profile(2)
        assert ch.get_profile().profile == 2

        assert ch.get_clock_enables_mask() == iccheci.ClockEnablesMask(0xFF, 1)
        ch.set_clock_enables(0xF0, 0)
        assert ch.get_clock_enables_mask(1).word1 == 0xF0
        ch.set_clock_enables(0x0F, 1, no_response=True)
        assert ch.get_clock_enables_mask(1) == iccheci.ClockEnablesMask(0x0F, 1)

        assert ch.get_lock_list() == iccheci.RegisterLockList((0x3C,), 0)
        ch.set_lock_list(iccheci.RegisterLockList((0x10, 0x14), high=7))
        assert ch.get_lock_list() == iccheci.RegisterLockList((0x10, 0x14), 7)
        ch.set_lock_list([0x38], lock_flags=1)  # sent, nothing awaited
        assert ch.get_lock_list().entries == (0x38,)

        caps = ch.get_clock_capabilities()
        assert caps == iccheci.ClockCapabilities(0x00020010, 3, 100000000)
        assert (caps.first, caps.second) == (0x10, 2)

        rng = ch.get_clock_range(0, 1)
        assert len(rng) == 64 and rng[:8] == bytes.fromhex("0065cd1d00ca9a3b")

        assert ch.get_record(1, 0) == bytes.fromhex("0c0000001122334455667788")
        assert ch.get_record(1, 1) == bytes(4)  # an empty record
        assert ch.get_record(1, 0, capacity=12) == bytes.fromhex("0c0000001122334455667788")
        assert ch.write_uob_record(bytearray.fromhex("08000000aabbccdd")) == 0
        assert ch.write_uob_record(memoryview(bytes.fromhex("0800000001020304"))) == 1
        assert ch.get_record(0xFE, 1) == bytes.fromhex("0800000001020304")

        regs = words(20, 8, 0, 12, 0)
        assert ch.read_registers(regs) == words(20, 8, 0x12345678, 12, 0xFFFF)
        assert ch.write_registers(words(12, 8, 0x04030201)) == iccheci.WriteOutcome(True, 1)
        assert ch.read_registers(regs) == words(20, 8, 0x04030201, 12, 0xFFFF)
        assert ch.read_registers(regs, read_option=1) == words(20, 8, 0x12345678, 12, 0xFFFF)
        assert ch.write_registers(words(12, 4, 5), no_response=True) == iccheci.WriteOutcome(False)
        assert ch.read_registers(words(12, 4, 0)) == words(12, 4, 5)

        assert ch.get_debug_data() == bytes.fromhex("49434353494d00010000000000000000")
        assert ch.end_of_post() == 0
        assert ch.end_of_post() == 1  # already signalled

        # The header override: the code sent is the override's, and the
        # answer must echo it.
        assert ch.get_profile(header=iccheci.HeaderOverride(4)).profile == 2
        with pytest.raises(iccheci.FirmwareRefused) as refused:
            ch.get_profile(header=iccheci.HeaderOverride(4, api_version=0x00020000))
        assert refused.value.icc_status == 2  # BadApiVersion

        answer = ch.send_and_receive(words(0x00030000, 4, 0, 0, 0), timeout_ms=1000)
        assert len(answer) == 24 and answer[4] == 4
        assert len(ch.send_and_receive(words(0x00030000, 4, 0, 0, 0), capacity=24)) == 24
        ch.send(words(0x00030000, 3, 0, 12, 0) + words(0xFF, 0, 1))  # set-clock-enables, no answer
        assert ch.get_clock_enables_mask(1).word1 == 0xFF
        assert not ch.out_of_step
    assert not ch.is_open


# Each command with the arguments of a call that the simulator carries out
# when nothing is wrong.
COMMANDS = [
    ("get_profile", (), {}),
    ("set_profile", (1,), {}),
    ("set_clock_enables", (0x0F, 0), {}),
    ("get_clock_enables_mask", (0,), {}),
    ("get_lock_list", (), {}),
    ("set_lock_list", ([0x10],), {}),
    ("get_clock_capabilities", (), {}),
    ("get_clock_range", (0, 0), {}),
    ("get_record", (1, 0), {}),
    ("write_uob_record", (bytes.fromhex("08000000aabbccdd"),), {}),
    ("read_registers", (words(12, 8, 0),), {}),
    ("write_registers", (words(12, 8, 1),), {}),
    ("get_debug_data", (), {}),
]


def test_a_refusal_raises_firmware_refused_on_every_command(start_sim, path):
    sim = start_sim("--fault", "any:status=0x33", device=path == "device")
    with sim.open() as ch:
        for name, args, kwargs in COMMANDS:
            with pytest.raises(iccheci.FirmwareRefused) as e:
                getattr(ch, name)(*args, **kwargs)
            assert e.value.icc_status == 0x33, name
            assert e.value.call.startswith("IccHeci"), name
        # The no-response forms await nothing, so nothing is refused.
        ch.set_clock_enables(1, 0, no_response=True)
        ch.set_lock_list([], lock_flags=1)
        assert ch.write_registers(words(12, 8, 1), no_response=True).response_examined is False
        # End of POST carries no IccStatus: its result byte is returned.
        assert ch.end_of_post() == 0x33
        assert not ch.out_of_step


def test_a_refused_value_is_the_firmware_status(start_sim):
    sim = start_sim()
    with sim.open() as ch:
        cases = [
            (lambda: ch.set_profile(9), 0x04),                         # no such profile
            (lambda: ch.get_clock_enables_mask(7), 0x04),              # unknown query
            (lambda: ch.set_clock_enables(0x100, 0), 0x08),            # clock outside the mask
            (lambda: ch.get_record(9, 9), 0x05),                       # no such record
            (lambda: ch.write_registers(words(12, 0x3C, 1)), 0x06),    # a locked register
            (lambda: ch.read_registers(words(12, 0x7C, 0)), 0x07),     # no such register
        ]
        for call, status in cases:
            with pytest.raises(iccheci.FirmwareRefused) as e:
                call()
            assert e.value.icc_status == status
        assert ch.get_profile().profile == 0  # nothing was carried out


@pytest.mark.parametrize("fault, call, status", [
    ("get-debug-data:short=4", lambda ch: ch.get_debug_data(), IccLibStatus.INVALID_RESPONSE_SIZE),
    ("get-profile:long", lambda ch: ch.get_profile(), IccLibStatus.INVALID_RESPONSE_SIZE),
    ("get-clock-capabilities:echo", lambda ch: ch.get_clock_capabilities(),
     IccLibStatus.RESPONSE_MISMATCH),
    (None, lambda ch: ch.get_record(1, 0, capacity=11), IccLibStatus.BUFFER_TOO_SMALL),
    (None, lambda ch: ch.read_registers(words(20, 8, 0, 12, 0), capacity=19),
     IccLibStatus.BUFFER_TOO_SMALL),
])
def test_a_library_failure_raises_icc_lib_error(start_sim, path, fault, call, status):
    sim = start_sim(*(["--fault", fault] if fault else []), device=path == "device")
    with sim.open() as ch:
        with pytest.raises(iccheci.IccLibError) as e:
            call(ch)
        assert e.value.status is status
        assert e.value.status_name == iccheci.status_name(status)
        assert e.value.status_name in str(e.value)
        # Neither kind of failure puts a channel out of step.
        assert not ch.out_of_step
        assert ch.get_clock_enables_mask().word1 == 0xFF


def test_opening_what_is_not_there_is_a_library_failure(runtime, start_sim):
    with pytest.raises(iccheci.IccLibError) as e:
        iccheci.open_stub()
    assert e.value.status is IccLibStatus.PIPE_OPEN_ERROR
    assert e.value.call == "HeciChannelOpenStub"
    start_sim(device=True)
    with pytest.raises(iccheci.IccLibError) as e:
        iccheci.open_device(uuid.UUID(int=1))  # a client the device does not know
    assert e.value.status is IccLibStatus.ERROR
    with iccheci.open_device(uuid.UUID(CLIENT)) as ch:
        assert ch.client == uuid.UUID(CLIENT)


def test_a_receive_error_puts_a_device_channel_out_of_step_until_reopened(start_sim):
    sim = start_sim("--fault", "get-profile:delay=600:1", device=True)
    with sim.open() as ch:
        with pytest.raises(iccheci.IccLibError) as e:
            ch.get_profile(timeout_ms=200)
        assert e.value.status is IccLibStatus.RECEIVE_ERROR
        assert ch.out_of_step
        for call in (lambda: ch.get_clock_enables_mask(), lambda: ch.get_debug_data(),
                     lambda: ch.send(words(0x00030000, 4, 0, 0, 0))):
            with pytest.raises(iccheci.OutOfStep) as e:
                call()
            assert e.value.status is IccLibStatus.RECEIVE_ERROR
        time.sleep(0.6)  # the late answer arrives on the old handle
        ch.reopen()
        assert not ch.out_of_step and ch.is_open
        assert ch.get_clock_enables_mask() == iccheci.ClockEnablesMask(0xFF, 1)


def test_the_stub_pipe_never_goes_out_of_step(start_sim):
    sim = start_sim("--fault", "get-profile:hangup:1")
    ch = sim.open()
    with pytest.raises(iccheci.IccLibError) as e:
        ch.get_profile()
    assert e.value.status is IccLibStatus.RECEIVE_ERROR
    assert not ch.out_of_step
    ch.reopen()
    assert ch.get_profile().profile_byte == 4
    ch.close()


def test_a_peer_killed_mid_call(start_sim, path):
    # The answer is dropped (stub) or late (device), so the call is waiting
    # when the simulator dies.
    fault = "get-profile:drop" if path == "stub" else "get-profile:delay=20000"
    sim = start_sim("--fault", fault, device=path == "device")
    ch = sim.open()

    def kill_once_the_request_is_in():
        deadline = time.monotonic() + 10
        while "get-profile" not in sim.log() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
        sim.kill()

    killer = threading.Thread(target=kill_once_the_request_is_in)
    killer.start()
    started = time.monotonic()
    try:
        with pytest.raises(iccheci.IccLibError) as e:
            ch.get_profile(timeout_ms=15000)
    finally:
        killer.join()
    assert time.monotonic() - started < 10  # ended by the peer's end, not the time limit
    assert e.value.status is IccLibStatus.RECEIVE_ERROR
    assert ch.out_of_step == (path == "device")
    with pytest.raises(iccheci.IccError):
        ch.get_clock_enables_mask()  # OutOfStep on the device, a failed send on the pipe
    with pytest.raises(iccheci.IccLibError):
        ch.reopen()  # nobody serves now
    assert not ch.is_open
    ch.close()  # closing a closed channel does nothing


def test_a_closed_channel_refuses_every_command(start_sim):
    sim = start_sim()
    with sim.open() as ch:
        pass
    for name, args, kwargs in COMMANDS + [("end_of_post", (), {})]:
        with pytest.raises(iccheci.ChannelClosedError):
            getattr(ch, name)(*args, **kwargs)
    ch.close()
    with pytest.raises(RuntimeError):
        with sim.open() as ch2:
            raise RuntimeError("the block's own exception is not hidden")
    assert not ch2.is_open


@pytest.mark.parametrize("call, error", [
    (lambda ch: ch.set_profile(16), ValueError),                    # the request carries 0-15
    (lambda ch: ch.set_profile(17), ValueError),                    # not profile 1
    (lambda ch: ch.set_profile(256), ValueError),
    (lambda ch: ch.set_profile(-1), ValueError),
    (lambda ch: ch.set_profile("1"), TypeError),
    (lambda ch: ch.set_clock_enables(1 << 32, 0), ValueError),
    (lambda ch: ch.get_profile(timeout_ms=-1), ValueError),
    (lambda ch: ch.get_profile(timeout_ms=1.5), TypeError),
    (lambda ch: ch.get_profile(header=(4, 0)), TypeError),
    (lambda ch: ch.get_profile(header=iccheci.HeaderOverride(1 << 32)), ValueError),
    (lambda ch: ch.get_record(256, 0), ValueError),
    (lambda ch: ch.write_uob_record(bytes(3)), ValueError),          # no leading word
    (lambda ch: ch.write_uob_record(words(12, 0)), ValueError),      # claims more than given
    (lambda ch: ch.write_uob_record(12), TypeError),                 # not bytes
    (lambda ch: ch.read_registers(words(20, 8, 0)), ValueError),
    (lambda ch: ch.write_registers("0c000000"), TypeError),
    (lambda ch: ch.set_lock_list([1 << 32]), ValueError),
    (lambda ch: ch.set_lock_list(iccheci.RegisterLockList((), high=1 << 16)), ValueError),
    (lambda ch: ch.send_and_receive(words(1), capacity=-1), ValueError),
    # One past what a 2048-byte request carries (the library's BUFFER_TOO_SMALL).
    (lambda ch: ch.set_lock_list(range(iccheci.MAX_LOCK_ENTRIES + 1)), ValueError),
    (lambda ch: ch.write_uob_record(words(iccheci.MAX_REQUEST_BLOCK + 1) + bytes(2048)),
     ValueError),
    (lambda ch: ch.write_registers(words(2047) + bytes(2044)), ValueError),
    (lambda ch: ch.read_registers(words(iccheci.MAX_REQUEST_BLOCK + 4, 4) + bytes(2048)),
     ValueError),
])
def test_bad_arguments_are_refused_before_anything_is_sent(start_sim, call, error):
    sim = start_sim()
    with sim.open() as ch:
        with pytest.raises(error):
            call(ch)
        assert ch.get_profile().profile == 0
    assert sim.log().count("request ") == 1  # only the get-profile went out


@pytest.mark.parametrize("call", [
    lambda ch: ch.set_profile(15),
    lambda ch: ch.set_lock_list(range(iccheci.MAX_LOCK_ENTRIES)),
    lambda ch: ch.write_uob_record(words(iccheci.MAX_REQUEST_BLOCK) + bytes(2020)),
])
def test_arguments_at_the_limit_are_sent(start_sim, call):
    sim = start_sim()
    with sim.open() as ch:
        try:
            call(ch)
        except iccheci.FirmwareRefused:
            pass  # what the firmware makes of it is its own affair
    assert sim.log().count("request ") == 1


def test_the_former_names_still_work_and_say_they_are_deprecated(start_sim):
    sim = start_sim()
    with sim.open() as ch:
        calls = [("get_register_locks", (), ch.get_lock_list()),
                 ("set_register_locks", ([0x10, 0x14],), None),
                 ("get_clock_range_definition_record", (0, 1), ch.get_clock_range(0, 1))]
        for old, args, expected in calls:
            with pytest.warns(DeprecationWarning, match=r"use Channel\.%s\(\)"
                              % iccheci.channel.DEPRECATED_NAMES[old]):
                got = getattr(ch, old)(*args)
            assert got == expected, old
        assert ch.get_lock_list().entries == (0x10, 0x14)


def test_an_open_device_takes_only_a_guid():
    for bad, error in (("not-a-guid", ValueError), (12, TypeError)):
        with pytest.raises(error):
            iccheci.open_device(bad)


def test_one_channel_carries_one_exchange_at_a_time(start_sim):
    sim = start_sim("-q")
    failures = []
    with sim.open() as ch:
        def hammer(call, expected):
            for _ in range(150):
                try:
                    got = call()
                except Exception as e:  # noqa: BLE001 - collected for the assertion
                    got = e
                if got != expected:
                    failures.append(got)
        threads = [
            threading.Thread(target=hammer, args=(ch.get_profile, iccheci.Profile(4, 0, 0, 0))),
            threading.Thread(target=hammer, args=(ch.get_clock_enables_mask,
                                                  iccheci.ClockEnablesMask(0xFF, 1))),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []
