"""Receiving: filters, a busy reader, losses, the descriptor, time stamps."""

import asyncio
import os
import select
import threading
import time

import can
import pytest

from tamber_can import _adapter, emulator

# Fewer where each send is slow (the libusb testbed: a write through usbfs);
# the queues are the same on every build.
BULK_FRAMES = int(os.environ.get("TAMBER_TEST_BULK_FRAMES", "100000"))


def test_filters_pass_only_matching_frames(adapters, bus):
    sender = bus("canfd0")
    receiver = bus("canfd1", can_filters=[{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}])
    for arbitration_id, extended in ((0x121, False), (0x221, False), (0x121, True), (0x12F, False)):
        sender.send(can.Message(arbitration_id=arbitration_id, is_extended_id=extended))
    assert [(m.arbitration_id, m.is_extended_id) for m in (receiver.recv(5), receiver.recv(5))] == [
        (0x121, False),
        (0x12F, False),
    ]
    assert receiver.recv(timeout=0) is None


def send_paced(sender, adapter, count, first=0):
    """Sends `count` numbered frames, letting the adapter's own queue (8192 records) drain."""
    for n in range(first, first + count):
        sender.send(can.Message(arbitration_id=n & 0x7FF, is_extended_id=False, data=n.to_bytes(4, "little")))
        if n % 1024 == 1023:
            while adapter.queued > 2048:
                time.sleep(0.001)


def test_frames_wait_in_order_for_a_busy_reader_and_none_is_lost(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1")
    send_paced(sender, adapters[1], BULK_FRAMES)
    numbers = []
    while len(numbers) < BULK_FRAMES:
        message = receiver.recv(timeout=5)
        assert message is not None, f"only {len(numbers)} frames arrived"
        numbers.append(int.from_bytes(message.data, "little"))
    assert numbers == list(range(BULK_FRAMES))
    assert adapters[1].dropped == 0
    assert receiver.recv(timeout=0) is None


def test_an_overflowing_queue_counts_the_loss_says_it_once_and_goes_on(adapters, bus, caplog):
    sender, receiver = bus("canfd0"), bus("canfd1", receive_queue_size=10)
    keeper = bus("canfd1")
    for first in (0, 15):
        send_paced(sender, adapters[1], 15, first)
        for _ in range(15):
            assert keeper.recv(timeout=5) is not None  # all 15 have reached the queues
        kept = [int.from_bytes(receiver.recv(timeout=5).data, "little") for _ in range(10)]
        assert kept == list(range(first, first + 10))
        assert receiver.recv(timeout=0) is None
    assert receiver.lost_frames == 10 and keeper.lost_frames == 0
    said = [record.getMessage() for record in caplog.records if record.name == "can.tamber"]
    assert said == ["canfd1: the receive queue (10 frames) overflowed; frames lost are counted in lost_frames"]


def test_a_notifier_goes_on_receiving_after_an_overflow(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1", receive_queue_size=4)
    keeper = bus("canfd1")
    got, go_on = [], threading.Event()

    def slow_listener(message):
        got.append(message.arbitration_id)
        go_on.wait(30)

    def wait_for(arbitration_id):
        deadline = time.monotonic() + 30  # a hang guard
        while arbitration_id not in got and time.monotonic() < deadline:
            time.sleep(0.001)

    notifier = can.Notifier(receiver, [slow_listener], timeout=0.1)
    try:
        sender.send(can.Message(arbitration_id=0))
        assert keeper.recv(timeout=5).arbitration_id == 0
        wait_for(0)
        for n in range(1, 11):
            sender.send(can.Message(arbitration_id=n))
            assert keeper.recv(timeout=5).arbitration_id == n
        go_on.set()
        sender.send(can.Message(arbitration_id=99))
        wait_for(99)
    finally:
        notifier.stop()
    # The listener held the first; four waited; the other six were lost.
    assert got == [0, 1, 2, 3, 4, 99]
    assert receiver.lost_frames == 6


def test_the_descriptor_is_readable_exactly_while_frames_wait(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1")
    fd = receiver.fileno()
    assert fd > 0
    assert select.select([fd], [], [], 0)[0] == []
    sender.send(can.Message(arbitration_id=7))
    assert select.select([fd], [], [], 10)[0] == [fd]
    assert receiver.recv(timeout=0).arbitration_id == 7
    assert select.select([fd], [], [], 0)[0] == []


def test_recv_blocks_until_a_frame_arrives(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1")
    got = []
    waiter = threading.Thread(target=lambda: got.append(receiver.recv(timeout=None)))
    waiter.start()
    sender.send(can.Message(arbitration_id=9))
    waiter.join()
    assert got[0].arbitration_id == 9


def test_time_stamps_start_at_the_connect_on_the_hosts_clock(adapters, bus):
    adapters[1].counter = 123_456_789
    before = time.time()
    receiver = bus("canfd1")
    connected = time.time()
    sender = bus("canfd0")
    sender.send(can.Message(arbitration_id=1))
    stamp = receiver.recv(timeout=5).timestamp
    received = time.time()
    assert before - 0.001 <= stamp <= received + 0.001
    assert stamp - connected <= received - before + 0.001


def test_time_stamps_grow_across_the_counters_wrap(adapters, bus):
    adapters[1].counter = (1 << 32) - 1_000_000  # a second before the wrap
    sender, receiver = bus("canfd0"), bus("canfd1")
    sender.send(can.Message(arbitration_id=1))
    before = receiver.recv(timeout=5).timestamp
    assert adapters[1].counter >= 1 << 31, "the counter wrapped before the first frame"
    while adapters[1].counter >= 1 << 31:
        time.sleep(0.001)
    sender.send(can.Message(arbitration_id=2))
    after = receiver.recv(timeout=5).timestamp
    assert before < after <= time.time() + 0.001


def test_whole_wraps_are_counted_from_the_hosts_steady_clock(adapters, bus, monkeypatch):
    sender, receiver = bus("canfd0"), bus("canfd1")
    sender.send(can.Message(arbitration_id=1))
    start = receiver.recv(timeout=5).timestamp
    # Two wraps and a second pass on the host while the counter has moved on
    # by only what passes here.
    steady = _adapter.steady_us
    monkeypatch.setattr(_adapter, "steady_us", lambda: steady() + 2 * (1 << 32) + 1_000_000)
    sender.send(can.Message(arbitration_id=2))
    later = receiver.recv(timeout=5).timestamp
    assert 2 * 4294.967296 - 0.5 < later - start < 2 * 4294.967296 + 0.5


def test_an_asyncio_notifier_watches_the_descriptor(adapters, bus):
    sender, receiver = bus("canfd0"), bus("canfd1")

    async def first_message():
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(receiver, [reader], loop=asyncio.get_running_loop())
        try:
            assert receiver.fileno() in notifier._readers  # the loop's reader, not a thread
            sender.send(can.Message(arbitration_id=0x55))
            return await asyncio.wait_for(reader.get_message(), 30)
        finally:
            notifier.stop()

    assert asyncio.run(first_message()).arbitration_id == 0x55


def test_without_the_counter_read_at_connect_the_first_frame_sets_the_time_base(adapters, bus):
    adapters[1].fail(emulator.FAIL_REQUEST, emulator.REQ_TIMESTAMP)
    adapters[1].counter = 3_000_000_000  # far from zero: a base of 0 would put frames an hour ahead
    before = time.time()
    sender, receiver = bus("canfd0"), bus("canfd1")
    for n in range(2):
        sender.send(can.Message(arbitration_id=n))
    first, second = receiver.recv(timeout=5).timestamp, receiver.recv(timeout=5).timestamp
    assert before - 0.001 <= first <= second <= time.time() + 0.001
