"""The emulated adapters of the loaded library, for tests of code that uses the buses.

Only libraries built with the emulated USB layer (or the libusb testbed) have
them; importing this module against any other raises ImportError. Adapters
attached here are listed as canfd0, canfd1, ... in the order they were
attached; the first `reset` or `attach` removes the two a fresh process has.
"""

import ctypes
from ctypes import POINTER, c_char_p, c_uint8, c_uint32, c_void_p
from typing import List, Optional, Tuple

from ._library import Capability, Frame, load

FAIL_OPEN = 1
FAIL_INIT = 2
FAIL_QUERY_INTERFACE = 3
FAIL_QUERY_PIPE = 4
FAIL_REQUEST = 5  # arg: the request (REQ_*) that stalls
FAIL_POST_READ = 6
FAIL_WRITE = 7
FAIL_OPEN_DENIED = 15  # the user may not open it (no udev rule)
FAIL_WRITE_ONE = 16  # arg: bulk OUT transfers that still succeed; the next one fails

REQ_BYTE_ORDER = 0
REQ_TIMING = 1
REQ_MODE = 2
REQ_CAPABILITIES = 4
REQ_DEVICE_CONFIG = 5
REQ_TIMESTAMP = 6
REQ_DATA_TIMING = 8
REQ_DATA_CAPABILITIES = 9

# Bus timing (set_bus_timing): paced by the bitrate as a real bus, or at once.
BUS_REALTIME = 0
BUS_UNPACED = 1

# The USB link (set_usb_link): a transfer done at once, or on USB 2.0 high
# speed's 125 us microframe grid, as a real adapter's link.
USB_LINK_INSTANT = 0
USB_LINK_HIGHSPEED = 1

_library = load()
if not _library.has_emulator:
    raise ImportError(
        f"tamber_can.emulator: {_library.path} has no emulated adapters (no tamber_emu_* functions); "
        "use a library built with -DTAMBER_USB=emulated or the libusb testbed"
    )
_lib = _library.lib

_a = c_void_p
for _name, _restype, _argtypes in (
    ("tamber_emu_attach", _a, [c_char_p, c_uint8]),
    ("tamber_emu_reset", None, []),
    ("tamber_emu_unplug", None, [_a]),
    ("tamber_emu_set_limits", None, [_a, POINTER(Capability), POINTER(Capability)]),
    ("tamber_emu_set_counter", None, [_a, c_uint32]),
    ("tamber_emu_counter", c_uint32, [_a]),
    ("tamber_emu_fail", None, [_a, ctypes.c_int, c_uint32]),
    ("tamber_emu_clear_faults", None, [_a]),
    ("tamber_emu_deliver", c_uint8, [_a, c_void_p, c_uint32]),
    ("tamber_emu_deliver_failed", c_uint8, [_a]),
    ("tamber_emu_bus_send", None, [c_uint8, POINTER(Frame)]),
    ("tamber_emu_sent_frames", c_uint32, [_a, POINTER(Frame), c_uint32]),
    ("tamber_emu_clear_logs", None, [_a]),
    ("tamber_emu_outstanding_reads", c_uint32, [_a]),
    ("tamber_emu_is_open", c_uint8, [_a]),
    ("tamber_emu_dropped", c_uint32, [_a]),
    ("tamber_emu_queued", c_uint32, [_a]),
    ("tamber_emu_channel_started", c_uint8, [_a, c_uint8, POINTER(c_uint32)]),
    ("tamber_emu_live_handles", c_uint32, []),
    ("tamber_emu_set_bus_timing", c_uint8, [c_uint8, ctypes.c_int]),
    ("tamber_emu_share_bus", c_uint8, [c_char_p]),
    ("tamber_emu_bus_errors", c_uint32, [_a]),
    ("tamber_emu_set_usb_link", c_uint8, [ctypes.c_int]),
):
    _function = getattr(_lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

SENT_LOG_KEPT = 4096


class Adapter:
    """One emulated adapter; valid until `reset`.

    What it holds is read through properties (`counter`, `sent_frames`,
    `queued`, ...); what changes it or asks a question with arguments is a
    method (`unplug`, `fail`, `channel_started`, ...).
    """

    def __init__(self, handle: int) -> None:
        self._handle = handle

    def unplug(self) -> None:
        """Reads fail from now on and the scan no longer lists it."""
        _lib.tamber_emu_unplug(self._handle)

    def fail(self, fault: int, arg: int = 0) -> None:
        """Injects a fault (FAIL_*), held until `clear_faults`."""
        _lib.tamber_emu_fail(self._handle, fault, arg)

    def clear_faults(self) -> None:
        """Ends every fault injected with `fail`."""
        _lib.tamber_emu_clear_faults(self._handle)

    def set_limits(self, nominal: Optional[Capability] = None, data: Optional[Capability] = None) -> None:
        """New timing limits for the next open; None leaves that set as it was."""
        _lib.tamber_emu_set_limits(self._handle, nominal, data)

    def deliver(self, data: bytes) -> bool:
        """Completes the oldest outstanding read with exactly these bytes."""
        return bool(_lib.tamber_emu_deliver(self._handle, data, len(data)))

    def deliver_failed(self) -> bool:
        """Completes the oldest outstanding read in failure; False when none was outstanding."""
        return bool(_lib.tamber_emu_deliver_failed(self._handle))

    @property
    def counter(self) -> int:
        """The adapter's microsecond counter now."""
        return _lib.tamber_emu_counter(self._handle)

    @counter.setter
    def counter(self, now_us: int) -> None:
        _lib.tamber_emu_set_counter(self._handle, now_us)

    @property
    def sent_frames(self) -> List[Frame]:
        """The records the host sent it (the newest 4096), oldest first: a copy."""
        frames = (Frame * SENT_LOG_KEPT)()
        total = _lib.tamber_emu_sent_frames(self._handle, frames, SENT_LOG_KEPT)
        return [Frame.from_buffer_copy(frames[i]) for i in range(min(total, SENT_LOG_KEPT))]

    @property
    def sent_count(self) -> int:
        """Records the host sent it since attach or `clear_logs`, however many are kept."""
        return _lib.tamber_emu_sent_frames(self._handle, None, 0)

    def clear_logs(self) -> None:
        """Empties the log of sent records (and of control requests)."""
        _lib.tamber_emu_clear_logs(self._handle)

    @property
    def is_open(self) -> bool:
        return bool(_lib.tamber_emu_is_open(self._handle))

    @property
    def queued(self) -> int:
        """Records waiting in the adapter for a read."""
        return _lib.tamber_emu_queued(self._handle)

    @property
    def dropped(self) -> int:
        """Records the adapter lost because its own queue was full."""
        return _lib.tamber_emu_dropped(self._handle)

    @property
    def bus_errors(self) -> int:
        """Frames that reached its bus but not its host: channel stopped, another
        bitrate (on a realtime bus), or CAN FD on a channel without it."""
        return _lib.tamber_emu_bus_errors(self._handle)

    def channel_started(self, channel: int = 0) -> Tuple[bool, int]:
        """Whether the channel is started, and its mode flags."""
        flags = c_uint32()
        started = _lib.tamber_emu_channel_started(self._handle, channel, ctypes.byref(flags))
        return bool(started), flags.value


def reset() -> None:
    """Removes every adapter, ends every handle on them and clears every fault."""
    _lib.tamber_emu_reset()


def attach(path: Optional[str] = None, bus: int = 0) -> Adapter:
    """A new adapter on virtual bus `bus`, at the end of the scan's order."""
    return Adapter(_lib.tamber_emu_attach(path.encode() if path is not None else None, bus))


def bus_send(frame: Frame, bus: int = 0) -> None:
    """A frame from another node on virtual bus `bus`."""
    _lib.tamber_emu_bus_send(bus, ctypes.byref(frame))


def set_bus_timing(mode: int, bus: int = 0) -> bool:
    """BUS_REALTIME or BUS_UNPACED for virtual bus `bus`; False when this build has no such mode."""
    return bool(_lib.tamber_emu_set_bus_timing(bus, mode))


def set_usb_link(mode: int) -> bool:
    """USB_LINK_INSTANT or USB_LINK_HIGHSPEED for every adapter; False when this build
    does not model that link (the testbeds take instant only). TAMBER_EMU_USB_LINK=
    instant|highspeed gives the mode a process starts with."""
    return bool(_lib.tamber_emu_set_usb_link(mode))


def share_bus(name: str) -> bool:
    """Joins this process's buses to every process's that shares `name` ([A-Za-z0-9_-]{1,64});
    TAMBER_EMU_SHARED_BUS=<name> does the same. False for a name refused."""
    return bool(_lib.tamber_emu_share_bus(name.encode()))


def live_handles() -> int:
    """Handles open now on every adapter."""
    return _lib.tamber_emu_live_handles()
