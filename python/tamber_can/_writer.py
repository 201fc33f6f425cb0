"""The thread that hands what `send` accepted to the library, runs of it at a time.

A USB 2.0 high-speed link ends a bulk OUT transfer at a microframe boundary at
the earliest, so one synchronous write per frame gets at most one frame per
125 us, less than a 1 Mbit/s bus carries. `tamber_frame_send_many` keeps
several transfers in flight; ctypes gives the GIL away during the call, and
what senders queue meanwhile goes in the next run.
"""

import collections
import ctypes
import threading
from ctypes import byref
from typing import Callable, List

from ._library import Frame

# Records one run hands to the library at most: as many as may wait for their
# echoes (the adapter's send window), so a run takes everything queued.
RUN = 32


class Writer:
    """Sends the records queued by `put`, in the order queued, on a thread of its own.

    `lock` is the adapter's: `put` and `halt` are called with it held, and
    `failed` without it, with the entries of the records that did not go out
    (their order kept), as soon as a run tells of them. A run that failed
    part way sends again the records behind the failed one that did not go,
    unless a later one went: sending them after it would change the order on
    the bus, so they are counted as failed too. `said` gets the number that
    failed once the failures end (a run went, or nothing is left to send), so
    an adapter that fails every transfer is said once, not once per frame.
    """

    def __init__(
        self, lib, record, channel: int, name: str, lock, failed: Callable[[List], None], said: Callable[[int], None]
    ) -> None:
        self._lib = lib
        self._record = record
        self._channel = channel
        self._queued = threading.Condition(lock)
        self._failed = failed
        self._said = said
        self._outbox = collections.deque()  # (record, entry), oldest first
        self._running = True
        # Reused by every run: the library sends from these in place.
        self._frames = (Frame * RUN)()
        self._went = (ctypes.c_uint8 * RUN)()
        self._sent = ctypes.c_uint32()
        self._thread = threading.Thread(target=self._loop, name=f"tamber {name} writer", daemon=True)

    def start(self) -> None:
        self._thread.start()

    @property
    def running(self) -> bool:
        return self._running

    def put(self, record: Frame, entry) -> None:
        self._outbox.append((record, entry))
        self._queued.notify()

    def halt(self) -> None:
        """Stops taking runs; what is still queued will not go out."""
        self._running = False
        self._outbox.clear()
        self._queued.notify()

    def join(self) -> None:
        """Waits for the run in progress (a stopped channel ends one held by a full queue)."""
        if self._thread.is_alive():
            self._thread.join()

    def _loop(self) -> None:
        frames, went, sent = self._frames, self._went, self._sent
        unsaid = 0  # frames failed since the last run that went
        while True:
            if unsaid and not self._outbox:
                self._said(unsaid)
                unsaid = 0
            with self._queued:
                self._queued.wait_for(lambda: self._outbox or not self._running)
                if not self._running:
                    return
                run = [self._outbox.popleft() for _ in range(min(len(self._outbox), RUN))]
            for index, (record, _) in enumerate(run):
                frames[index] = record
            if self._lib.tamber_frame_send_many(self._record, self._channel, frames, len(run), byref(sent), went):
                if unsaid:
                    self._said(unsaid)
                    unsaid = 0
                continue
            # Everything up to the failed record, or up to the last that went
            # when that is further, is settled; the rest was never on the wire.
            settled = max([sent.value] + [index for index in range(len(run)) if went[index]]) + 1
            with self._queued:
                if self._running:
                    self._outbox.extendleft(reversed(run[settled:]))
            lost = [entry for index, (_, entry) in enumerate(run[:settled]) if not went[index]]
            unsaid += len(lost)
            self._failed(lost)
