"""Between python-can Messages and the adapter's 80-byte frame records."""

import ctypes
import struct
import time

from can import CanOperationError, Message

from ._library import ECHO_ID_RECEIVED, FLAG_BRS, FLAG_FD, FRAME_SIZE, ID_ERR, ID_EXTENDED, ID_MASK, ID_RTR, Frame

_HEADER = struct.Struct("<IIBBBBI")
_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)
_WRAP_US = 1 << 32


def length_of_code(code: int) -> int:
    # Codes above 15 name lengths past the data field.
    return _LENGTHS[code] if code < len(_LENGTHS) else 64


def code_of_length(length: int) -> int:
    """Smallest code whose length holds `length` (at most 64)."""
    for code, held in enumerate(_LENGTHS):
        if held >= length:
            return code
    raise ValueError(length)


class TimeBase:
    """Maps the adapter's 32-bit microsecond counter onto the host's wall clock.

    The counter read at connect is the host's time.time() then; whole wraps
    (every 71.6 minutes) are counted from a steady host clock, taking the
    number nearest to it, which holds while the two drift apart by less than
    half a wrap.
    """

    def __init__(self, counter_us, wall_s: float, steady_us: int) -> None:
        self.counter_us = counter_us  # None: not read; the first frame sets it
        self.wall_s = wall_s
        self.steady_us = steady_us

    def seconds(self, frame_us: int, steady_now_us: int) -> float:
        if self.counter_us is None:
            self.counter_us, self.wall_s, self.steady_us = frame_us, time.time(), steady_now_us
        elapsed = (frame_us - self.counter_us) % _WRAP_US
        host_elapsed = max(0, steady_now_us - self.steady_us)
        if host_elapsed > elapsed:
            elapsed += (host_elapsed - elapsed + _WRAP_US // 2) // _WRAP_US * _WRAP_US
        return self.wall_s + elapsed / 1e6

    def host_seconds(self, steady_now_us: int) -> float:
        """Now, on the same scale as the frames' time stamps."""
        return self.wall_s + max(0, steady_now_us - self.steady_us) / 1e6


def decode(raw: bytes, count: int, time_base: TimeBase, steady_now_us: int):
    """`count` records as (time stamp, can_id, flags, data, received), in the order they came.

    `received` is true for a frame from the bus and false for the adapter's
    echo of one the host sent (the frame as it went out, stamped then), as
    python-can's is_rx of the sender's own copy would be.
    """
    decoded = []
    for offset in range(0, count * FRAME_SIZE, FRAME_SIZE):
        echo_id, can_id, code, _channel, flags, _reserved, stamp = _HEADER.unpack_from(raw, offset)
        data = raw[offset + 16 : offset + 16 + length_of_code(code)]
        decoded.append((time_base.seconds(stamp, steady_now_us), can_id, flags, data, echo_id == ECHO_ID_RECEIVED))
    return decoded


def echo_key(can_id: int, flags: int, data: bytes):
    """What an echo shares with the record sent: the adapter may set flag bits
    of its own, and a remote frame's data bytes mean nothing."""
    return can_id, flags & (FLAG_FD | FLAG_BRS), b"" if can_id & ID_RTR else data


def sent_key(record: Frame):
    return echo_key(record.can_id, record.flags, bytes(record.data[: length_of_code(record.can_dlc)]))


def to_message(frame, channel: str) -> Message:
    stamp, can_id, flags, data, is_rx = frame
    remote = bool(can_id & ID_RTR)
    # The adapter marks CAN FD frames of up to 8 bytes, which the length alone
    # cannot tell from classic ones; longer payloads are CAN FD anyway.
    fd = bool(flags & FLAG_FD) or len(data) > 8
    return Message(
        timestamp=stamp,
        arbitration_id=can_id & ID_MASK,
        is_extended_id=bool(can_id & ID_EXTENDED),
        is_remote_frame=remote,
        is_error_frame=bool(can_id & ID_ERR),
        is_fd=fd,
        bitrate_switch=fd and bool(flags & FLAG_BRS),
        # The record has no flag for the error state indicator.
        error_state_indicator=False,
        # A remote frame asks for `dlc` bytes and carries none.
        dlc=len(data),
        data=b"" if remote else data,
        channel=channel,
        is_rx=is_rx,
        check=False,
    )


_STANDARD_LIMIT, _EXTENDED_LIMIT = 0x7FF, ID_MASK


def to_record(message: Message, channel: str, fd: bool) -> Frame:
    """The record for `message`, as the plug-in's writeFrame builds it.

    A CAN FD payload between two lengths is padded with zeros up to the next
    one. Raises CanOperationError for what the record cannot carry, and for
    a CAN FD frame on a bus opened without `fd`, which the bus would drop.
    """
    if message.is_fd and not fd:
        raise CanOperationError(f"{channel}: CAN FD frame on a channel without CAN FD")
    if not message.is_error_frame:
        # The record would carry the bits above the limit as flags, or drop them.
        kind, limit = ("an extended", _EXTENDED_LIMIT) if message.is_extended_id else ("a standard", _STANDARD_LIMIT)
        if not 0 <= message.arbitration_id <= limit:
            raise CanOperationError(
                f"{channel}: {message.arbitration_id:#x} is out of range for {kind} identifier (0 to {limit:#x})"
            )
    if message.is_remote_frame:
        length = message.dlc
        payload = b""
    else:
        payload = bytes(message.data or b"")
        length = len(payload)
    if length > 64:
        raise CanOperationError(f"{channel}: a frame carries at most 64 data bytes, not {length}")
    if length > 8 and not message.is_fd:
        raise CanOperationError(f"{channel}: a classic CAN frame carries at most 8 data bytes, not {length}")

    record = Frame()
    can_id = ID_ERR if message.is_error_frame else message.arbitration_id & ID_MASK
    if message.is_remote_frame and not message.is_error_frame:
        can_id |= ID_RTR
    if message.is_extended_id:
        can_id |= ID_EXTENDED
    flags = 0
    if message.is_fd:
        flags |= FLAG_FD
        if message.bitrate_switch:
            flags |= FLAG_BRS
    record.can_id = can_id
    record.can_dlc = code_of_length(length)
    record.flags = flags
    ctypes.memmove(record.data, payload, len(payload))
    return record
