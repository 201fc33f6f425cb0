"""Every kind of frame, both ways, and what a frame cannot carry."""

import can
import pytest

from tamber_can import emulator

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

    record = adapters[int(source[-1])].sent_frames()[-1]
    assert (record.can_id, record.can_dlc, record.flags, record.channel) == (can_id, code, flags, 0)
    got = receiver.recv(timeout=5)
    assert got is not None
    assert got.arbitration_id == (0 if sent.is_error_frame else sent.arbitration_id)
    for field in ("is_extended_id", "is_remote_frame", "is_error_frame", "is_fd", "bitrate_switch", "dlc"):
        assert getattr(got, field) == getattr(sent, field), field
    assert bytes(got.data) == bytes(sent.data or b"")
    assert got.channel == target and got.is_rx and not got.error_state_indicator
    assert receiver.recv(timeout=0) is None


def test_fd_lengths_between_codes_are_padded_with_zeros(adapters, bus):
    sender, receiver = bus("canfd0", fd=True), bus("canfd1", fd=True)
    sender.send(can.Message(arbitration_id=1, is_fd=True, data=b"\xAA" * 9))
    assert adapters[0].sent_frames()[-1].can_dlc == 9
    assert bytes(receiver.recv(timeout=5).data) == b"\xAA" * 9 + bytes(3)


@pytest.mark.parametrize(
    "message,words",
    [
        (can.Message(arbitration_id=1, is_fd=True, data=bytes(65), check=False), "at most 64 data bytes, not 65"),
        (can.Message(arbitration_id=1, data=bytes(9), check=False), "classic CAN frame carries at most 8"),
    ],
    ids=["65 bytes", "classic 9 bytes"],
)
def test_messages_the_record_cannot_carry_are_refused_unsent(adapters, bus, message, words):
    sender = bus("canfd0", fd=True)
    with pytest.raises(can.CanOperationError, match=words):
        sender.send(message)
    assert adapters[0].sent_count() == 0


def test_a_refused_send_and_a_send_after_shutdown_raise(adapters, bus):
    sender = bus("canfd0")
    adapters[0].fail(emulator.FAIL_WRITE)
    with pytest.raises(can.CanOperationError, match="canfd0: the adapter refused the frame"):
        sender.send(can.Message(arbitration_id=1))
    adapters[0].clear_faults()
    sender.send(can.Message(arbitration_id=1))

    sender.shutdown()
    sender.shutdown()
    assert not adapters[0].is_open
    for call in (lambda: sender.send(can.Message(arbitration_id=1)), lambda: sender.recv(0)):
        with pytest.raises(can.CanOperationError, match="canfd0: the bus is shut down"):
            call()
