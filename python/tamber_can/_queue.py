"""One bus's received frames, filled by its adapter's reader thread."""

import collections
import os
import sys
import threading
import time

DEFAULT_CAPACITY = 100_000


class ReceiveQueue:
    """Holds frames (already decoded tuples) for one bus.

    Frames beyond the capacity are counted, not kept. The end comes after the
    frames that arrived before it. On POSIX, once `fileno` has been asked for,
    a pipe is readable exactly while something waits for the bus (a frame or
    the end), so selectors and asyncio can watch it; a bus nobody watches so
    pays no system call per frame.

    A taker waits on a plain lock that stands for news (held: none), not on a
    condition: a KeyboardInterrupt in the middle of a condition's wait can
    leave its lock released under the `with` that holds it, and the Ctrl-C
    that ends can.logger would end it with a RuntimeError instead.
    """

    def __init__(self, capacity: int = DEFAULT_CAPACITY, own: bool = False) -> None:
        self.capacity = capacity
        self.own = own  # the bus asked for its own frames back
        self._frames = collections.deque()
        self._lost = 0
        self._ended = None  # why the bus receives no more, once it does not
        self._lock = threading.Lock()
        self._news = threading.Lock()
        self._news.acquire()
        self._signalled = False
        self._read_fd = self._write_fd = -1
        self._closed = False

    def fileno(self) -> int:
        if sys.platform == "win32":
            raise NotImplementedError("no descriptor for this bus on this platform")
        with self._lock:
            if self._read_fd < 0 and not self._closed:
                self._read_fd, self._write_fd = os.pipe()
                os.set_blocking(self._read_fd, False)
                os.set_blocking(self._write_fd, False)
                self._update_signal()
            return self._read_fd

    def put(self, frames) -> None:
        with self._lock:
            room = self.capacity - len(self._frames)
            if room >= len(frames):
                self._frames.extend(frames)
            else:
                self._frames.extend(frames[: max(room, 0)])
                self._lost += len(frames) - max(room, 0)
            if self._write_fd >= 0:
                self._update_signal()
            self._post()

    def end(self, why: str) -> None:
        """No frames follow; once the waiting ones are taken, takes give `why`."""
        with self._lock:
            if self._ended is None:
                self._ended = why
            self._update_signal()
            self._post()

    def take(self, timeout):
        """(frame or None, lost count since the last take, end reason or None), waiting
        up to `timeout` seconds (None: no limit). The end is given only once no frame waits."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with self._lock:
                if self._frames:
                    frame = self._frames.popleft()
                    if self._frames:
                        self._post()  # for another taker
                    elif self._write_fd >= 0:
                        self._update_signal()
                    return frame, self._take_lost(), None
                if self._ended is not None:
                    self._post()
                    return None, self._take_lost(), self._ended
            if deadline is None:
                self._news.acquire()
                continue
            left = deadline - time.monotonic()
            if left <= 0 or not self._news.acquire(timeout=left):
                with self._lock:
                    return None, self._take_lost(), None

    def _take_lost(self) -> int:
        lost, self._lost = self._lost, 0
        return lost

    def close(self) -> None:
        with self._lock:
            self._closed = True
            for fd in (self._read_fd, self._write_fd):
                if fd >= 0:
                    os.close(fd)
            self._read_fd = self._write_fd = -1

    def _post(self) -> None:
        # Under _lock, so that news is given at most once before it is taken.
        if self._news.locked():
            self._news.release()

    def _update_signal(self) -> None:
        if self._write_fd < 0:
            return
        wanted = bool(self._frames or self._ended)
        if wanted and not self._signalled:
            os.write(self._write_fd, b"\0")
        elif not wanted and self._signalled:
            os.read(self._read_fd, 1)
        self._signalled = wanted
