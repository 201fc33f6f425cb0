"""Connecting: each failing step, config-file strings, the channel names, state, detection."""

import os

import can
import pytest

from tamber_can import _adapter, emulator

# step, the fault on canfd0 (with its argument), the bus's arguments, the reason
FAILING_STEPS = [
    ("open", (emulator.FAIL_OPEN, 0), {}, "adapter in use (it cannot be opened)"),
    ("permission", (emulator.FAIL_OPEN_DENIED, 0), {}, "no permission to open the adapter (is the udev rule installed?)"),
    ("limits", (emulator.FAIL_REQUEST, emulator.REQ_CAPABILITIES), {},
     "the adapter refused the request for its timing limits"),
    ("no timing", None, dict(bitrate=10), "no bit timing reaches 10 bit/s within the adapter's limits"),
    ("no data timing", None, dict(fd=True, data_bitrate=123),
     "no bit timing reaches 500000 bit/s with a data phase of 123 bit/s within the adapter's limits"),
    ("timing", (emulator.FAIL_REQUEST, emulator.REQ_TIMING), {}, "the adapter refused the bit timing request"),
    ("data timing", (emulator.FAIL_REQUEST, emulator.REQ_DATA_TIMING), dict(fd=True, data_bitrate=2000000),
     "the adapter refused the data-phase bit timing request"),
    ("start", (emulator.FAIL_REQUEST, emulator.REQ_MODE), {}, "the adapter refused the request to start or stop the channel"),
]


@pytest.mark.parametrize("step,fault,arguments,reason", FAILING_STEPS, ids=[s[0] for s in FAILING_STEPS])
def test_each_failing_step_names_the_channel_and_leaves_nothing_open(adapters, step, fault, arguments, reason):
    if step == "permission" and "TAMBER_TEST_WRAPPER" in os.environ:
        # The libusb testbed's scan cannot recognise an adapter it may not
        # open, so canfd0 would name the other one.
        pytest.skip("discovery on the libusb testbed cannot recognise an adapter it may not open")
    if fault:
        adapters[0].fail(*fault)
    with pytest.raises(can.CanInitializationError) as refused:
        can.Bus(interface="tamber", channel="canfd0", **arguments)
    assert str(refused.value) == f"canfd0: {reason}"
    assert not adapters[0].is_open and emulator.live_handles() == 0
    assert _adapter.open_adapters() == []
    adapters[0].clear_faults()
    can.Bus(interface="tamber", channel="canfd0").shutdown()


@pytest.mark.parametrize(
    "channel,reason",
    [
        ("canfd2", "canfd2: no adapter is listed under this name (listed: canfd0, canfd1)"),
        ("can0", "can0: not a channel name; the channels are canfd0, canfd1, ..."),
    ],
)
def test_a_channel_that_does_not_exist_is_refused_with_the_names_that_do(adapters, channel, reason):
    with pytest.raises(can.CanInitializationError) as refused:
        can.Bus(interface="tamber", channel=channel)
    assert str(refused.value) == reason


def test_config_file_strings_are_parsed_and_unknown_arguments_ignored(adapters, tmp_path):
    config = tmp_path / "can.ini"
    config.write_text(
        "[default]\ninterface = tamber\nchannel = 0\nbitrate = 250000\nfd = False\n"
        "loopback = True\nreceive_own_messages = false\nsingle_handle = True\nsomething = else\n"
    )
    with can.Bus(**can.util.load_file_config(str(config))) as looped:
        assert adapters[0].channel_started() == (True, 0x2)
        looped.send(can.Message(arbitration_id=3))
        # The adapter's loop-back: the frame comes back as received, never reaching canfd1.
        assert (looped.recv(timeout=5).arbitration_id, looped.recv(timeout=0)) == (3, None)
    with can.Bus(interface="tamber", channel="canfd0", fd="True", loopback="0", data_bitrate="2000000"):
        assert adapters[0].channel_started() == (True, 0x100)
    with pytest.raises(ValueError, match="loopback must be true or false, not 'maybe'"):
        can.Bus(interface="tamber", channel="canfd0", loopback="maybe")
    assert emulator.live_handles() == 0


def test_state_is_active_and_passive_is_refused(adapters, bus):
    active = bus("canfd0")
    assert active.state == can.BusState.ACTIVE
    active.state = can.BusState.ACTIVE
    with pytest.raises(can.CanInterfaceNotImplementedError, match="canfd0: the adapter has no listen-only mode"):
        active.state = can.BusState.PASSIVE
    assert active.channel_info == r"canfd0 (\\?\usb#emulated#0#{c15b4308-0d88-11e6-b3ea-6057189e6443})"


def test_detect_available_configs_lists_the_adapters_this_process_can_use(adapters, bus):
    paths = [r"\\?\usb#emulated#%d#{c15b4308-0d88-11e6-b3ea-6057189e6443}" % n for n in (0, 1)]
    expected = [
        {"interface": "tamber", "channel": f"canfd{n}", "supports_fd": True, "path": paths[n]} for n in (0, 1)
    ]
    assert can.detect_available_configs(["tamber"]) == expected
    bus("canfd0")  # held here: still there for another bus of this process
    assert can.detect_available_configs(["tamber"]) == expected
    adapters[1].fail(emulator.FAIL_OPEN)  # open elsewhere
    assert can.detect_available_configs(["tamber"]) == expected[:1]


@pytest.mark.parametrize("channel", [0, "0", " 1", "canfd1"])
def test_a_channel_is_named_by_its_index_or_its_name(adapters, bus, channel):
    assert bus(channel).channel == f"canfd{str(channel).strip()[-1]}"


# the bus's arguments, the mode flags it starts the channel with, its protocol
PROTOCOLS = [
    ("classic", {}, 0, "CAN_20"),
    ("fd", dict(fd=True), 0x100, "CAN_FD"),
    ("a data bitrate alone", dict(data_bitrate=2000000), 0x100, "CAN_FD"),
    ("a data bitrate from a config file", dict(data_bitrate="2000000"), 0x100, "CAN_FD"),
]


@pytest.mark.parametrize("arguments,flags,protocol", [p[1:] for p in PROTOCOLS], ids=[p[0] for p in PROTOCOLS])
def test_a_data_bitrate_opens_a_can_fd_bus_and_the_protocol_says_so(adapters, bus, arguments, flags, protocol):
    opened = bus("canfd0", **arguments)
    assert adapters[0].channel_started() == (True, flags)
    assert opened._can_protocol.name == protocol


@pytest.mark.parametrize("fd", [False, "False"])
def test_a_data_bitrate_on_a_bus_opened_without_fd_is_refused(adapters, fd):
    with pytest.raises(ValueError, match="data_bitrate is for CAN FD, not for a bus opened with fd false"):
        can.Bus(interface="tamber", channel="canfd0", fd=fd, data_bitrate=2000000)
    assert not adapters[0].is_open
