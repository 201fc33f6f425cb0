"""Every kind of frame, both ways, and what a frame cannot carry."""

import time

import can
import pytest
from waits import wait_until

from tamber_can import _adapter, emulator

EXT, RTR, ERR, FD, BRS = 0x80000000, 0x40000000, 0x20000000, 0x02, 0x04

# name, Message arguments, the record's can_id, length code and flags
KINDS = [
    ("standard", dict(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22"), 0x123, 2, 0),
    ("extended", dict(arbitration_id=0x1ABCDEF0, data=bytes(range(8))), EXT | 0x1ABCDEF0, 8, 0),
    ("remote", dict(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=4), RTR | 0x7FF, 4, 0),
    ("remote extended", dict(arbitration_id=0x1000, is_remote_frame=True, dlc=0), EXT | RTR | 0x1000, 0, 0),
    ("fd 64 bytes, bit-rate switch", dict(arbitration_id=0x1234, is_fd=True, bitrate_switch=True,
                                           data=bytes(range(64))), EXT | 0x1234, 15, FD | BRS),
    ("fd 3 bytes", dict(arbitration_id=0x10, is_extended_id=False, is_fd=True, data=b"\x01\x02\x03"), 0x10, 3, FD),
    ("fd 12 bytes, bit-rate switch", dict(arbitration_id=0x10, is_extended_id=False, is_fd=True,
                                           bitrate_switch=True, data=bytes(range(12))), 0x10, 9, FD | BRS),
    ("error", dict(arbitration_id=0x55, is_extended_id=False, is_error_frame=True, data=b"\x00\x04"), ERR, 2, 0),
]


@pytest.mark.parametrize("source,target", [("canfd0", "canfd1"), ("canfd1", "canfd0")])
@pytest.mark.parametrize("name,arguments,can_id,code,flags", KINDS, ids=[kind[0] for kind in KINDS])
def test_every_frame_kind_crosses_as_sent(adapters, bus, source, target, name, arguments, can_id, code, flags):
    settings = dict(fd=True, data_bitrate=2000000)
    sender, receiver = bus(source, **settings), bus(target, **settings)
    sent = can.Message(**arguments)
    sender.send(sent)

    got = receiver.recv(timeout=5)
    assert got is not None
    # send returns once the frame is queued; it reached the adapter before the bus
    record = adapters[int(source[-1])].sent_frames[-1]
    assert (record.can_id, record.can_dlc, record.flags, record.channel) == (can_id, code, flags, 0)
    assert got.arbitration_id == (0 if sent.is_error_frame else sent.arbitration_id)
    for field in ("is_extended_id", "is_remote_frame", "is_error_frame", "is_fd", "bitrate_switch", "dlc"):
        assert getattr(got, field) == getattr(sent, field), field
    assert bytes(got.data) == bytes(sent.data or b"")
    assert got.channel == target and got.is_rx and not got.error_state_indicator
    assert receiver.recv(timeout=0) is None


def test_fd_lengths_between_codes_are_padded_with_zeros(adapters, bus):
    sender, receiver = bus("canfd0", fd=True), bus("canfd1", fd=True)
    sender.send(can.Message(arbitration_id=1, is_fd=True, data=b"\xAA" * 9))
    assert bytes(receiver.recv(timeout=5).data) == b"\xAA" * 9 + bytes(3)
    assert adapters[0].sent_frames[-1].can_dlc == 9


# the sending bus's arguments, the message, the refusal
REFUSED = [
    ("65 bytes", dict(fd=True), can.Message(arbitration_id=1, is_fd=True, data=bytes(65), check=False),
     "at most 64 data bytes, not 65"),
    ("classic 9 bytes", dict(fd=True), can.Message(arbitration_id=1, data=bytes(9), check=False),
     "classic CAN frame carries at most 8"),
    ("fd on a classic bus", {}, can.Message(arbitration_id=1, is_fd=True, data=bytes(12)),
     "canfd0: CAN FD frame on a channel without CAN FD"),
    ("standard 0x800", {}, can.Message(arbitration_id=0x800, is_extended_id=False, check=False),
     r"canfd0: 0x800 is out of range for a standard identifier \(0 to 0x7ff\)"),
    ("extended 0x20000000", {}, can.Message(arbitration_id=0x20000000, check=False),
     r"canfd0: 0x20000000 is out of range for an extended identifier \(0 to 0x1fffffff\)"),
]


@pytest.mark.parametrize("arguments,message,words", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_messages_the_bus_cannot_carry_are_refused_unsent(adapters, bus, arguments, message, words):
    sender = bus("canfd0", **arguments)
    with pytest.raises(can.CanOperationError, match=words):
        sender.send(message)
    assert adapters[0].sent_count == 0


def test_the_highest_identifiers_are_sent(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1")
    for arbitration_id, extended in ((0x7FF, False), (0x1FFFFFFF, True)):
        sender.send(can.Message(arbitration_id=arbitration_id, is_extended_id=extended))
        got = receiver.recv(timeout=5)
        assert (got.arbitration_id, got.is_extended_id) == (arbitration_id, extended)


def test_send_waits_for_room_in_the_transmit_queue_only_as_long_as_asked(adapters, bus, realtime):
    # Each 64-byte frame without a rate switch holds the bus for 60 ms at 10 kbit/s.
    settings = dict(bitrate=10000, fd=True, data_bitrate=1000000)
    sender, _ = bus("canfd0", **settings), bus("canfd1", **settings)
    for n in range(_adapter.SEND_WINDOW):
        sender.send(can.Message(arbitration_id=n, is_extended_id=False, is_fd=True, data=bytes(64)), timeout=0)
    with pytest.raises(can.CanTimeoutError, match="canfd0: the adapter's transmit queue stayed full for 0.01 s"):
        sender.send(can.Message(arbitration_id=0x7FF, is_extended_id=False), timeout=0.01)
    sender.send(can.Message(arbitration_id=0x7FE, is_extended_id=False), timeout=30)
    wait_until(lambda: adapters[0].sent_count == _adapter.SEND_WINDOW + 1, "last frame written")
    assert [record.can_id for record in adapters[0].sent_frames] == [*range(_adapter.SEND_WINDOW), 0x7FE]


REFUSED_BEFORE = (
    r"canfd0: the adapter refused {} of the frames sent before \(the bulk OUT write failed\); this frame was not sent"
)


def refusals_said(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "can.tamber" and "refused" in r.getMessage()]


def test_a_write_that_failed_is_said_and_raised_by_the_next_send_then_shutdown_raises(adapters, bus, caplog):
    # send only queues the frame: the failed write is known after it returned.
    sender, receiver = bus("canfd0"), bus("canfd1")
    adapters[0].fail(emulator.FAIL_WRITE)
    sender.send(can.Message(arbitration_id=1))
    wait_until(lambda: refusals_said(caplog), "failure said")
    assert refusals_said(caplog) == [
        "canfd0: 1 of the frames accepted by send did not go out: the adapter refused them (the bulk OUT write failed)"
    ]
    adapters[0].clear_faults()
    with pytest.raises(can.CanOperationError, match=REFUSED_BEFORE.format(1)):
        sender.send(can.Message(arbitration_id=2))
    sender.send(can.Message(arbitration_id=3))
    assert receiver.recv(timeout=5).arbitration_id == 3
    assert adapters[0].sent_count == 1

    sender.shutdown()
    sender.shutdown()
    assert not adapters[0].is_open
    for call in (lambda: sender.send(can.Message(arbitration_id=1)), lambda: sender.recv(0)):
        with pytest.raises(can.CanOperationError, match="canfd0: the bus is shut down"):
            call()


def test_a_bus_at_another_bitrate_hears_nothing_and_counts_it(adapters, bus, realtime):
    assert not emulator.set_bus_timing(7)
    assert not emulator.share_bus("not/a/word")
    sender, receiver = bus("canfd0", bitrate=500000), bus("canfd1", bitrate=250000)
    sender.send(can.Message(arbitration_id=0x42, is_extended_id=False))
    deadline = time.monotonic() + 10  # a hang guard: the bus carries it within a millisecond
    while adapters[1].bus_errors == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert adapters[1].bus_errors == 1
    assert receiver.recv(timeout=0) is None
