"""Finds the access library, declares its functions and checks its record layout.

Everything crosses the C interface through the records below; a library built
with another layout would be misread silently, so one is refused at load time.
"""

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_int32, c_uint8, c_uint16, c_uint32, c_void_p

from can import CanInterfaceNotImplementedError

FRAME_SIZE = 80
DEVICE_SIZE = 631 + 30 * 544 + 30 * 8
LIST_SIZE = 5 + 32 * DEVICE_SIZE
RX_MAX_FRAMES = 6
PATH_LENGTH = 256

ID_EXTENDED = 0x80000000
ID_RTR = 0x40000000
ID_ERR = 0x20000000
ID_MASK = 0x1FFFFFFF
FLAG_FD = 0x02
FLAG_BRS = 0x04
ECHO_ID_RECEIVED = 0xFFFFFFFF
MODE_LOOP_BACK = 0x00000002
MODE_FD = 0x00000100
DEVSTATE_AVAILABLE = 0
WAIT_FOREVER = 0xFFFFFFFF


class Frame(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("echo_id", c_uint32),
        ("can_id", c_uint32),
        ("can_dlc", c_uint8),
        ("channel", c_uint8),
        ("flags", c_uint8),
        ("reserved", c_uint8),
        ("timestamp_us", c_uint32),
        ("data", c_uint8 * 64),
    ]


class Capability(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        (name, c_uint32)
        for name in (
            "features",
            "clock_hz",
            "tseg1_min",
            "tseg1_max",
            "tseg2_min",
            "tseg2_max",
            "sjw_max",
            "brp_min",
            "brp_max",
            "brp_inc",
        )
    ]


class Timing(ctypes.Structure):
    _pack_ = 1
    _fields_ = [(name, c_uint32) for name in ("prop_seg", "phase_seg1", "phase_seg2", "sjw", "brp")]


class DeviceConfig(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("reserved0", c_uint8 * 3), ("max_channel_index", c_uint8), ("reserved1", c_uint8 * 8)]


class Device(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("path", c_uint16 * PATH_LENGTH),
        ("state", c_int32),
        ("last_error", c_int32),
        ("device_handle", c_void_p),
        ("winusb_handle", c_void_p),
        ("interface_number", c_uint8),
        ("bulk_in_pipe", c_uint8),
        ("bulk_out_pipe", c_uint8),
        ("config", DeviceConfig),
        ("capability", Capability),
        ("data_capability", Capability),
        ("rx_slots", c_uint8 * (30 * 544)),
        ("rx_events", c_void_p * 30),
    ]


class List(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("count", c_uint8), ("last_error", c_int32), ("devices", Device * 32)]


_b = c_uint8
_dev = POINTER(Device)
_frame = POINTER(Frame)

# Every export of tamber.h that the package uses: name, result, arguments.
FUNCTIONS = {
    "tamber_frame_type": (c_int32, [_frame]),
    "tamber_frame_id": (c_uint32, [_frame]),
    "tamber_frame_is_extended_id": (_b, [_frame]),
    "tamber_frame_dlc2len": (c_uint8, [_frame]),
    "tamber_len2dlc": (c_uint8, [c_uint8]),
    "tamber_frame_data": (POINTER(c_uint8), [_frame]),
    "tamber_frame_timestamp_us": (c_uint32, [_frame]),
    "tamber_list_free": (_b, [POINTER(List)]),
    "tamber_list_length": (_b, [POINTER(List), POINTER(c_uint8)]),
    "tamber_dev_get": (_b, [POINTER(List), c_uint8, POINTER(_dev)]),
    "tamber_dev_get_state": (_b, [_dev, POINTER(c_int32)]),
    "tamber_dev_get_path": (POINTER(c_uint16), [_dev]),
    "tamber_dev_free": (_b, [_dev]),
    "tamber_dev_last_error": (c_int32, [_dev]),
    "tamber_channel_count": (_b, [_dev, POINTER(c_uint8)]),
    "tamber_channel_get_capabilities": (_b, [_dev, c_uint8, POINTER(Capability)]),
    "tamber_channel_get_data_capabilities": (_b, [_dev, c_uint8, POINTER(Capability)]),
    "tamber_dev_open": (_b, [_dev]),
    "tamber_dev_close": (_b, [_dev]),
    "tamber_dev_get_timestamp_us": (_b, [_dev, POINTER(c_uint32)]),
    "tamber_list_scan": (_b, [POINTER(POINTER(List))]),
    "tamber_frame_send": (_b, [_dev, c_uint8, _frame]),
    "tamber_frame_read": (_b, [_dev, _frame, c_uint32]),
    "tamber_frame_read_many": (_b, [_dev, _frame, POINTER(c_uint8), c_uint32]),
    "tamber_channel_set_timing": (_b, [_dev, c_uint8, POINTER(Timing)]),
    "tamber_channel_set_data_timing": (_b, [_dev, c_uint8, POINTER(Timing)]),
    "tamber_channel_set_bitrate": (_b, [_dev, c_uint8, c_uint32]),
    "tamber_channel_start": (_b, [_dev, c_uint8, c_uint32]),
    "tamber_channel_stop": (_b, [_dev, c_uint8]),
    "tamber_channel_set_termination": (_b, [_dev, c_uint8, c_uint8]),
    "tamber_set_clksrc": (_b, [_dev, c_uint8, c_uint8]),
    "tamber_channel0_swcan": (_b, [_dev, c_uint8, c_uint8, c_uint8]),
    "tamber_channel0_swcan_dm": (_b, [_dev, c_uint8]),
    "tamber_channel_auto_set_bitrate": (_b, [_dev, c_uint8, c_uint32]),
    "tamber_channel_auto_set_fd_bitrate": (_b, [_dev, c_uint8, c_uint32, c_uint32]),
    # The library's own additions.
    "tamber_frame_read_interrupt": (_b, [_dev]),
    "tamber_frame_drain_bound_ms": (c_uint32, [c_uint32, c_uint32, _b]),
}


class LibraryError(CanInterfaceNotImplementedError):
    """The access library cannot be loaded, or is refused."""


class Library:
    """The loaded access library: `lib` with every function declared, and its `path`."""

    def __init__(self, lib: ctypes.CDLL, path: str) -> None:
        self.lib = lib
        self.path = path
        self.has_emulator = hasattr(lib, "tamber_emu_attach")
        # A library built before the texts were exported has none; the reason
        # then falls back to the code.
        self._err_text = getattr(lib, "tamber_err_text", None)
        if self._err_text is not None:
            self._err_text.restype = ctypes.c_char_p
            self._err_text.argtypes = [ctypes.c_int]

    def error_text(self, code: int) -> str:
        """The library's text for a `tamber_err` code."""
        if self._err_text is None:
            return f"the adapter access library failed with error {code}"
        return self._err_text(code).decode("utf-8")


def candidates():
    """The places to try, in order, each as (what to load, how to name it)."""
    named = os.environ.get("TAMBER_LIBRARY")
    if named:
        yield named, f"TAMBER_LIBRARY={named}"
    if sys.platform == "win32":
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tamber.dll")
        yield beside, beside
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            if folder:
                path = os.path.join(folder, "tamber.dll")
                yield path, path
    else:
        yield "libtamber.so.1", "libtamber.so.1 (the dynamic loader's search path)"


def open_library(path: str) -> Library:
    """Loads one file, declares its functions and checks its layout."""
    lib = ctypes.CDLL(path)
    missing = [name for name in FUNCTIONS if not hasattr(lib, name)]
    if missing:
        raise LibraryError(f"{path} is not the tamber access library: it lacks {', '.join(missing)}")
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    problem = layout_problem(lib)
    if problem:
        raise LibraryError(f"{path} is refused: its record layout differs from tamber.h ({problem})")
    return Library(lib, path)


def load_from(places) -> Library:
    """The first of `places` that loads; the error names every one tried."""
    tried = []
    for target, name in places:
        try:
            return open_library(target)
        except LibraryError:
            raise
        except OSError as error:
            tried.append(f"{name}: {error}")
    raise LibraryError("the tamber access library cannot be loaded; tried " + "; ".join(tried))


_loaded = None
_load_lock = threading.Lock()


def load() -> Library:
    """The process's one library, loaded at first use."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = load_from(candidates())
        return _loaded


def path_text(units) -> str:
    """A NUL-terminated UTF-16 path (a pointer or an array) as text."""
    raw = ctypes.string_at(units, PATH_LENGTH * 2)
    text = raw.decode("utf-16-le", errors="replace")
    return text.split("\0", 1)[0]


def layout_problem(lib) -> str:
    """What the library reads differently from these records, or ''."""
    for record, size in ((Frame, FRAME_SIZE), (Device, DEVICE_SIZE), (List, LIST_SIZE)):
        if ctypes.sizeof(record) != size:
            return f"{record.__name__} is {ctypes.sizeof(record)} bytes here, {size} in tamber.h"

    frame = Frame(echo_id=ECHO_ID_RECEIVED, can_id=ID_EXTENDED | 0x123, can_dlc=9, timestamp_us=0x12345678)
    data_offset = ctypes.cast(lib.tamber_frame_data(ctypes.byref(frame)), c_void_p).value - ctypes.addressof(frame)
    seen = {
        "frame data offset": (data_offset, 16),
        "frame identifier": (lib.tamber_frame_id(ctypes.byref(frame)), 0x123),
        "frame extended flag": (lib.tamber_frame_is_extended_id(ctypes.byref(frame)), 1),
        "frame length code": (lib.tamber_frame_dlc2len(ctypes.byref(frame)), 12),
        "frame time stamp": (lib.tamber_frame_timestamp_us(ctypes.byref(frame)), 0x12345678),
        "frame echo id": (lib.tamber_frame_type(ctypes.byref(frame)), 1),
    }

    # A list of two with markers in its second record: the library's copy of
    # record 1 shows where it thinks that record and its fields lie. The
    # buffer has room to spare for a library whose records are larger.
    buffer = (c_uint8 * (2 * LIST_SIZE))()
    records = List.from_buffer(buffer)
    records.count = 2
    second = records.devices[1]
    second.path[0] = 0x5A
    second.state = 1
    second.config.max_channel_index = 6
    second.capability.clock_hz = 0x0ABCDEF0
    second.data_capability.clock_hz = 0x01234567
    as_list = ctypes.cast(buffer, POINTER(List))
    count = c_uint8()
    lib.tamber_list_length(as_list, ctypes.byref(count))
    seen["list count"] = (count.value, 2)
    copy = _dev()
    if not lib.tamber_dev_get(as_list, 1, ctypes.byref(copy)) or not copy:
        return "it refused to copy a device record out of a list"
    try:
        state = c_int32(-1)
        lib.tamber_dev_get_state(copy, ctypes.byref(state))
        channels = c_uint8()
        lib.tamber_channel_count(copy, ctypes.byref(channels))
        nominal, data = Capability(), Capability()
        lib.tamber_channel_get_capabilities(copy, 0, ctypes.byref(nominal))
        lib.tamber_channel_get_data_capabilities(copy, 0, ctypes.byref(data))
        path = lib.tamber_dev_get_path(copy)
        seen["device path offset"] = (ctypes.cast(path, c_void_p).value - ctypes.addressof(copy.contents), 0)
        seen["device path"] = (path[0], 0x5A)
        seen["device state"] = (state.value, 1)
        seen["device channel count"] = (channels.value, 7)
        seen["device limits"] = (nominal.clock_hz, 0x0ABCDEF0)
        seen["device data-phase limits"] = (data.clock_hz, 0x01234567)
    finally:
        lib.tamber_dev_free(copy)
    for what, (value, expected) in seen.items():
        if value != expected:
            return f"{what}: read {value:#x}, expected {expected:#x}"
    return ""
