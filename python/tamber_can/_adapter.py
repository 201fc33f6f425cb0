"""Open adapters, shared by every bus of their channel in this process.

An adapter is opened by the first bus of its channel and released by the
last one's shutdown. One reader thread per open adapter moves what arrives
into each bus's queue, so nothing is lost while Python is busy elsewhere, and
one writer thread sends what its buses accepted, several transfers in flight.
"""

import atexit
import collections
import ctypes
import logging
import threading
import time
from typing import List, NamedTuple, Optional

from can import CanInitializationError, CanOperationError, CanTimeoutError

from . import _reasons
from ._convert import TimeBase, decode, echo_key, sent_key
from ._library import (
    DEVSTATE_AVAILABLE,
    FRAME_SIZE,
    MODE_FD,
    MODE_LOOP_BACK,
    RX_MAX_FRAMES,
    Device,
    Frame,
    Library,
    List as RecordList,
    path_text,
)
from ._queue import ReceiveQueue
from ._writer import Writer

NAME_PREFIX = "canfd"
CHANNEL = 0  # the adapter channel every bus works on, as the plug-in's
# The reader's longest wait. A release interrupts it at once
# (tamber_frame_read_interrupt), so this only sets how often an idle bus wakes.
READ_TIMEOUT_MS = 1000
# Transfers a reader collects without waiting after a full one, which tells of
# a backlog, so that a burst reaches the buses in one hand-over. Frames one at
# a time are handed over at once: another read would only give the GIL away.
READ_AHEAD = 4
# Frames accepted and not yet echoed, at most. Half the emulated adapter's TX
# queue (64 frames): a send waits here, where its time limit can reach it, and
# not in the library's write, which has none. An adapter with a shorter queue
# still holds the writer while its queue is full.
SEND_WINDOW = 32
# Once the window is full, sends wait until this many places are free, so that
# senders and the writer wake once per few frames, not once per echo.
REFILL = 8
GONE_AFTER_US = 100_000  # reads failing for want of a posted read this long: the adapter is gone
ERR_SUBMIT_READ, ERR_READ_TIMEOUT, ERR_READ_WAIT, ERR_READ_RESULT = 9, 15, 16, 17
LOG = logging.getLogger("can.tamber")


def steady_us() -> int:
    """The steady host clock that counts the counter's wraps; tests replace it."""
    return time.monotonic_ns() // 1000


class Settings(NamedTuple):
    bitrate: int
    fd: bool
    data_bitrate: Optional[int]  # None unless fd
    loopback: bool

    def describe(self) -> str:
        fd = f"CAN FD with a data phase of {self.data_bitrate} bit/s" if self.fd else "classic CAN"
        return f"{self.bitrate} bit/s, {fd}, loop-back {'on' if self.loopback else 'off'}"

    def mode_flags(self) -> int:
        return (MODE_FD if self.fd else 0) | (MODE_LOOP_BACK if self.loopback else 0)


class Listed(NamedTuple):
    name: str
    path: str
    available: bool


def scan(library: Library, keep: Optional[int] = None):
    """The adapters in the scan's order, and a copy of record `keep` (or None)."""
    lib = library.lib
    records = ctypes.POINTER(RecordList)()
    found = lib.tamber_list_scan(ctypes.byref(records))
    listed: List[Listed] = []
    kept = None
    if not records:
        return listed, kept
    try:
        count = records.contents.count
        # A scan that filled every record reports that as a failure with no error.
        if not found and records.contents.last_error != 0:
            count = 0
        for index in range(count):
            copy = ctypes.POINTER(Device)()
            if not lib.tamber_dev_get(records, index, ctypes.byref(copy)) or not copy:
                continue
            state = ctypes.c_int32(1)
            lib.tamber_dev_get_state(copy, ctypes.byref(state))
            path = path_text(lib.tamber_dev_get_path(copy))
            listed.append(Listed(f"{NAME_PREFIX}{index}", path, state.value == DEVSTATE_AVAILABLE))
            if index == keep:
                kept = copy
            else:
                lib.tamber_dev_free(copy)
    finally:
        lib.tamber_list_free(records)
    return listed, kept


class AdapterWatch:
    """Tells an adapter that is gone from one that failed for a moment."""

    def __init__(self) -> None:
        self.failing_since = None

    def gone_after_empty_read(self, result: bool, error: int) -> bool:
        if result or error in (ERR_READ_TIMEOUT, ERR_READ_WAIT, ERR_READ_RESULT):
            self.failing_since = None  # a read was posted: the adapter is there
            return False
        if error != ERR_SUBMIT_READ:
            return False  # another thread's outcome in between tells nothing
        now = steady_us()
        if self.failing_since is None:
            self.failing_since = now
            return False
        return now - self.failing_since >= GONE_AFTER_US

    def delivered(self) -> None:
        self.failing_since = None


def remaining(deadline):
    """Seconds left until a time.monotonic() deadline (None: no limit), never below 0."""
    return None if deadline is None else max(0.0, deadline - time.monotonic())


class Adapter:
    """One open adapter and the queues of the buses on it.

    What a bus sends reaches the buses of its channel as the adapter echoes
    it: in the order the bus carried it, stamped by the adapter's counter
    when it went out, and not at all when it never did. Each accepted frame
    waits in `_pending` for its echo, which the reader matches by content
    (the adapter's echo ids are its own).

    `send` only queues the frame for the writer: a transfer that fails is
    known after it returned. Its frames leave `_pending`, the failure is said
    once through `logging`, and the sending bus's next `send` raises.
    """

    def __init__(self, library: Library, record, name: str, path: str, settings: Settings) -> None:
        self.library = library
        self.record = record
        self.name = name
        self.path = path
        self.settings = settings
        self.queues: List[ReceiveQueue] = []
        self.gone = False
        self._lock = threading.Lock()  # the queue list, the pending frames, the flags
        self._changed = threading.Condition(self._lock)  # an echo came, or the adapter ended
        self._pending = collections.deque()  # (echo key, sending queue), oldest first
        self._full = False  # the window filled, and REFILL places are not free yet
        self._closing = False
        self._refused = {}  # sending queue -> its frames that failed since its last send
        self._running = True
        self.time_base = None
        self._reader = threading.Thread(target=self._read_loop, name=f"tamber {name} reader", daemon=True)
        self._writer = Writer(library.lib, record, CHANNEL, name, self._lock, self._write_failed, self._say_failed)

    def connect(self) -> None:
        """Open, bit timing, time base, channel start; raises CanInitializationError."""
        lib, record, settings = self.library.lib, self.record, self.settings
        if not lib.tamber_dev_open(record):
            self._refuse(_reasons.failure_reason(self.library, lib.tamber_dev_last_error(record)), opened=False)
        if settings.fd:
            timed = lib.tamber_channel_auto_set_fd_bitrate(record, CHANNEL, settings.bitrate, settings.data_bitrate)
        else:
            timed = lib.tamber_channel_auto_set_bitrate(record, CHANNEL, settings.bitrate)
        if not timed:
            # Read before close, whose own calls overwrite it.
            error = lib.tamber_dev_last_error(record)
            data = settings.data_bitrate if settings.fd else 0
            self._refuse(_reasons.timing_failure_reason(self.library, error, settings.bitrate, data))
        counter = ctypes.c_uint32()
        read = lib.tamber_dev_get_timestamp_us(record, ctypes.byref(counter))
        self.time_base = TimeBase(counter.value if read else None, time.time(), steady_us())
        if not lib.tamber_channel_start(record, CHANNEL, settings.mode_flags()):
            self._refuse(_reasons.failure_reason(self.library, lib.tamber_dev_last_error(record)))
        self._reader.start()
        self._writer.start()

    def _refuse(self, reason: str, opened: bool = True) -> None:
        if opened:
            self.library.lib.tamber_channel_stop(self.record, CHANNEL)
            self.library.lib.tamber_dev_close(self.record)
        raise CanInitializationError(f"{self.name}: {reason}")

    def add(self, queue: ReceiveQueue) -> None:
        with self._lock:
            self.queues.append(queue)

    def remove(self, queue: ReceiveQueue) -> bool:
        """True when no bus is left on the adapter."""
        with self._lock:
            if queue in self.queues:
                self.queues.remove(queue)
            self._refused.pop(queue, None)
            return not self.queues

    def send(self, record: Frame, sender: ReceiveQueue, timeout: Optional[float]) -> None:
        """Queues the frame for the writer once there is room (fewer than SEND_WINDOW frames
        wait for their echoes, REFILL fewer once it was full), waiting up to `timeout`
        seconds (None: no limit) for that; raises CanTimeoutError past it, and
        CanOperationError when frames this bus sent before failed to go out (this one is
        not sent then either)."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        with self._changed:
            room = self._changed.wait_for(lambda: self._closing or self.gone or not self._full, remaining(deadline))
            self._raise_when_ended()
            refused = self._refused.pop(sender, 0)
            if refused:
                raise CanOperationError(
                    f"{self.name}: the adapter refused {refused} of the frames sent before "
                    "(the bulk OUT write failed); this frame was not sent"
                )
            if not room:
                raise CanTimeoutError(
                    f"{self.name}: the adapter's transmit queue stayed full for {timeout} s; the frame was not sent"
                )
            entry = (sent_key(record), sender)
            self._pending.append(entry)
            self._full = len(self._pending) >= SEND_WINDOW
            self._writer.put(record, entry)

    def _write_failed(self, entries) -> None:
        """The writer's frames that did not go out: no echo will come."""
        with self._changed:
            for entry in entries:
                if entry in self._pending:  # not taken by an echo that matched nothing
                    self._pending.remove(entry)
                self._refused[entry[1]] = self._refused.get(entry[1], 0) + 1
            self._freed()

    def _freed(self) -> None:
        """Frames left `_pending` (the lock held): wakes the senders once REFILL places are
        free, and the drain once nothing is pending."""
        if self._full and len(self._pending) <= SEND_WINDOW - REFILL:
            self._full = False
            self._changed.notify_all()
        elif not self._pending:
            self._changed.notify_all()

    def _say_failed(self, count: int) -> None:
        # A closing bus's drain has said what was left; a gone adapter is said by recv and send.
        if self._writer.running and not self.gone:
            LOG.warning(
                "%s: %d of the frames accepted by send did not go out: "
                "the adapter refused them (the bulk OUT write failed)",
                self.name,
                count,
            )

    def _raise_when_ended(self) -> None:
        if self._closing:
            raise CanOperationError(f"{self.name}: the bus is shut down")
        if self.gone:
            raise CanOperationError(f"{self.name}: {_reasons.GONE}")

    def _read_loop(self) -> None:
        lib, record = self.library.lib, self.record
        frames = (Frame * RX_MAX_FRAMES)()
        count = ctypes.c_uint8()
        watch = AdapterWatch()
        wait_ms = READ_TIMEOUT_MS
        batch = []
        while self._running:
            result = lib.tamber_frame_read_many(record, frames, ctypes.byref(count), wait_ms)
            n = min(count.value, RX_MAX_FRAMES)
            if n:
                watch.delivered()
                batch += decode(ctypes.string_at(frames, n * FRAME_SIZE), n, self.time_base, steady_us())
            elif not batch and watch.gone_after_empty_read(bool(result), lib.tamber_dev_last_error(record)):
                self._end_gone()
                return
            if n == RX_MAX_FRAMES and len(batch) < READ_AHEAD * RX_MAX_FRAMES:
                wait_ms = 0  # more may be waiting: take it into the same hand-over
                continue
            if batch:
                self._deliver(batch)
                batch = []
            wait_ms = READ_TIMEOUT_MS

    def _deliver(self, decoded) -> None:
        """Frames received to every bus; echoes as their sender's own copy (when it asked
        for it) and, unless the adapter loops frames back itself, to the channel's other buses."""
        with self._lock:
            queues = self.queues
            if all(frame[4] for frame in decoded):
                for queue in queues:
                    queue.put(decoded)
                return
            lists = [[] for _ in queues]
            for frame in decoded:
                if frame[4]:
                    for taken in lists:
                        taken.append(frame)
                    continue
                sender = self._take_pending(echo_key(frame[1], frame[2], frame[3]))
                seen = frame[:4] + (True,)
                for queue, taken in zip(queues, lists):
                    if queue is sender:
                        if queue.own:
                            taken.append(frame)
                    elif not self.settings.loopback:
                        taken.append(seen)
            for queue, taken in zip(queues, lists):
                if taken:
                    queue.put(taken)
            self._freed()

    def _take_pending(self, key):
        """The queue that sent the oldest pending frame matching `key`, now echoed.

        Every echo stands for one frame accepted, so one that matches none (an
        adapter that alters what it echoes) still takes the oldest, and the
        count of frames waiting always comes down; with none pending (a send
        that failed late) it is None, and every bus gets the frame as received.
        """
        for index, (sent, queue) in enumerate(self._pending):
            if sent == key:
                del self._pending[index]
                return queue
        return self._pending.popleft()[1] if self._pending else None

    def _end_gone(self) -> None:
        # Left in the registry until its last bus goes; new buses pass it by.
        with self._lock:
            self.gone = True
            for queue in self.queues:
                queue.end(f"{self.name}: {_reasons.GONE}")
            self._changed.notify_all()

    def _drain(self) -> None:
        """Waits, for a bounded time, until every frame accepted has gone out."""
        lib = self.library.lib
        with self._changed:
            waiting = len(self._pending)
            if not waiting or self.gone or not self._reader.is_alive():
                return
            bound_ms = lib.tamber_frame_drain_bound_ms(waiting, self.settings.bitrate, self.settings.fd)
            self._changed.wait_for(lambda: not self._pending or self.gone, bound_ms / 1000)
            left = len(self._pending)
        if left:
            LOG.warning("%s: %d of the frames accepted by send did not go out before the bus closed", self.name, left)

    def release(self) -> None:
        """Lets what was accepted go out (bounded), then stops the reader and closes the
        adapter; the last bus's shutdown calls it. Sends from now on raise."""
        with self._changed:
            self._closing = True
            self._changed.notify_all()
        self._drain()
        lib = self.library.lib
        with self._lock:
            self._writer.halt()  # what is left was said by the drain
        # Stopped before the writer is waited for, so that a write held by a full TX queue ends.
        lib.tamber_channel_stop(self.record, CHANNEL)
        self._writer.join()
        self._running = False
        if self._reader.is_alive():
            lib.tamber_frame_read_interrupt(self.record)
            self._reader.join()
        lib.tamber_dev_close(self.record)
        lib.tamber_dev_free(self.record)
        self.record = None


_registry = {}  # adapter path -> Adapter, the open ones
_registry_lock = threading.RLock()


def acquire(library: Library, name: str, settings: Settings, queue: ReceiveQueue) -> Adapter:
    """The open adapter of channel `name`, opened for it or shared; raises CanInitializationError."""
    index = int(name[len(NAME_PREFIX) :])
    with _registry_lock:
        listed, copy = scan(library, keep=index)
        if copy is None:
            names = ", ".join(entry.name for entry in listed) or "none"
            raise CanInitializationError(f"{name}: {_reasons.NOT_LISTED} (listed: {names})")
        path = listed[[entry.name for entry in listed].index(name)].path
        shared = _registry.get(path)
        if shared is not None and not shared.gone:
            library.lib.tamber_dev_free(copy)
            if shared.settings != settings:
                raise CanInitializationError(
                    f"{name}: already open at {shared.settings.describe()}; "
                    f"this bus asks for {settings.describe()}"
                )
            shared.add(queue)
            return shared
        # Opened even when the scan's trial open failed: the open's own
        # outcome says why, and it may have been a moment's failure.
        adapter = Adapter(library, copy, name, path, settings)
        try:
            adapter.connect()
        except BaseException:
            library.lib.tamber_dev_free(copy)
            raise
        adapter.add(queue)
        _registry[path] = adapter
        return adapter


def release(adapter: Adapter, queue: ReceiveQueue) -> None:
    with _registry_lock:
        if not adapter.remove(queue) or adapter.record is None:
            return
        if _registry.get(adapter.path) is adapter:
            del _registry[adapter.path]
        adapter.release()


def open_adapters():
    with _registry_lock:
        return list(_registry.values())


@atexit.register
def _release_all() -> None:
    # What the buses still open accepted goes out before the process ends, and
    # no reader thread is inside the library then.
    with _registry_lock:
        for path, adapter in list(_registry.items()):
            del _registry[path]
            with adapter._lock:
                for queue in adapter.queues:
                    queue.end(f"{adapter.name}: the bus is shut down")
            adapter.release()
