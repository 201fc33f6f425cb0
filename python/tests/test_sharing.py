"""Several buses on one channel share its adapter, as SocketCAN's sockets share an interface."""

import time

import can
import pytest
from waits import wait_until


def test_each_bus_of_a_channel_gets_its_own_copy_of_every_frame(adapters, bus):
    sender = bus("canfd0")
    first, second = bus("canfd1"), bus("canfd1")
    for n in range(3):
        sender.send(can.Message(arbitration_id=n, data=[n]))
    got_first = [first.recv(timeout=5) for _ in range(3)]
    got_second = [second.recv(timeout=5) for _ in range(3)]
    assert [m.arbitration_id for m in got_first] == [m.arbitration_id for m in got_second] == [0, 1, 2]
    got_first[0].data[0] = 0xEE
    assert got_second[0].data[0] == 0


def test_a_sent_frame_reaches_the_channels_other_buses_and_its_sender_only_when_asked(adapters, bus):
    sender, other, own = bus("canfd0"), bus("canfd0"), bus("canfd0", receive_own_messages=True)
    far = bus("canfd1")
    sender.send(can.Message(arbitration_id=0x101, data=b"\x01"))
    own.send(can.Message(arbitration_id=0x202, data=b"\x02"))

    assert [(m.arbitration_id, m.is_rx) for m in (other.recv(5), other.recv(5))] == [(0x101, True), (0x202, True)]
    assert [(m.arbitration_id, m.is_rx) for m in (own.recv(5), own.recv(5))] == [(0x101, True), (0x202, False)]
    assert (sender.recv(5).arbitration_id, sender.recv(0)) == (0x202, None)
    assert [far.recv(5).arbitration_id, far.recv(5).arbitration_id] == [0x101, 0x202]
    assert adapters[0].sent_count == 2


@pytest.mark.parametrize(
    "second,asked",
    [
        (dict(bitrate=250000), "250000 bit/s, classic CAN, loop-back off"),
        (dict(fd=True), "500000 bit/s, CAN FD with a data phase of 500000 bit/s, loop-back off"),
        (dict(loopback=True), "500000 bit/s, classic CAN, loop-back on"),
    ],
)
def test_a_second_bus_asking_other_settings_is_refused_naming_both(adapters, bus, second, asked):
    bus("canfd0")
    with pytest.raises(can.CanInitializationError) as refused:
        bus("canfd0", **second)
    assert str(refused.value) == (
        f"canfd0: already open at 500000 bit/s, classic CAN, loop-back off; this bus asks for {asked}"
    )


def test_fd_without_a_data_bitrate_runs_the_data_phase_at_the_nominal_bitrate(adapters, bus):
    bus("canfd0", fd=True, bitrate=1000000)
    bus("canfd0", fd=True, bitrate=1000000, data_bitrate=1000000)
    with pytest.raises(can.CanInitializationError, match="data phase of 1000000 bit/s.*data phase of 2000000"):
        bus("canfd0", fd=True, bitrate=1000000, data_bitrate=2000000)


def test_the_adapter_is_released_with_the_last_bus_of_its_channel(adapters):
    first = can.Bus(interface="tamber", channel="canfd1")
    second = can.Bus(interface="tamber", channel="canfd1")
    first.shutdown()
    assert adapters[1].is_open
    second.shutdown()
    assert not adapters[1].is_open
    third = can.Bus(interface="tamber", channel="canfd1")
    assert adapters[1].channel_started()[0]
    third.shutdown()


def test_own_copies_carry_the_time_they_went_out(adapters, bus, realtime):
    # 20 kbit/s: each 8-byte frame holds the bus for 111 bits, 5.5 ms; the
    # sends return at once, while the adapter's queue takes them.
    sender, _ = bus("canfd0", bitrate=20000, receive_own_messages=True), bus("canfd1", bitrate=20000)
    for n in range(20):
        sender.send(can.Message(arbitration_id=0x100 + n, is_extended_id=False, data=bytes(8)))
    returned = time.time()
    own = [sender.recv(timeout=5) for _ in range(20)]
    assert [(m.arbitration_id, m.is_rx) for m in own] == [(0x100 + n, False) for n in range(20)]
    stamps = [m.timestamp for m in own]
    assert stamps == sorted(stamps)
    assert stamps[-1] - stamps[0] >= 19 * 0.005
    assert stamps[-1] >= returned + 0.05


def test_the_channels_other_buses_see_sent_frames_in_bus_order(adapters, bus, realtime):
    settings = dict(bitrate=10000, fd=True, data_bitrate=1000000)
    sender, logger, other = bus("canfd0", **settings), bus("canfd0", **settings), bus("canfd1", **settings)
    # While a 64-byte frame without a rate switch holds the bus (60 ms at
    # 10 kbit/s), 0x100 and then 0x50 wait for it; the lower identifier wins
    # the arbitration after it. send only queues a frame: the first is on
    # the bus once the adapter took it.
    other.send(can.Message(arbitration_id=0x7FF, is_extended_id=False, is_fd=True, data=bytes(64)))
    wait_until(lambda: adapters[1].sent_count == 1, "first frame written")
    sender.send(can.Message(arbitration_id=0x100, is_extended_id=False))
    other.send(can.Message(arbitration_id=0x50, is_extended_id=False))
    seen = [logger.recv(timeout=5) for _ in range(3)]
    assert [(m.arbitration_id, m.is_rx) for m in seen] == [(0x7FF, True), (0x50, True), (0x100, True)]
    assert [m.timestamp for m in seen] == sorted(m.timestamp for m in seen)
    # The sender gets canfd1's two, and not its own frame, which it did not ask for.
    assert [sender.recv(timeout=5).arbitration_id for _ in range(2)] == [0x7FF, 0x50]
    assert sender.recv(timeout=0) is None
