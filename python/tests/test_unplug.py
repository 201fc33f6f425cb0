"""An adapter pulled out under traffic ends its buses."""

import threading

import can
import pytest


def test_an_unplugged_adapter_ends_its_buses_and_they_say_so(adapters, bus):
    sender, receiver, waiting = bus("canfd0"), bus("canfd1"), bus("canfd1")
    stop = threading.Event()

    def traffic():
        n = 0
        while not stop.is_set():
            sender.send(can.Message(arbitration_id=n & 0x7FF, is_extended_id=False))
            n += 1

    ended = []

    def wait_forever():
        try:
            while True:
                waiting.recv(timeout=None)
        except can.CanOperationError as error:
            ended.append(str(error))

    threads = [threading.Thread(target=traffic), threading.Thread(target=wait_forever)]
    for thread in threads:
        thread.start()
    try:
        assert receiver.recv(timeout=5) is not None
        adapters[1].unplug()
        with pytest.raises(can.CanOperationError, match="canfd1: the adapter is gone"):
            for _ in range(1_000_000):
                receiver.recv(timeout=5)
    finally:
        stop.set()
        threads[0].join()
    threads[1].join()
    assert ended == ["canfd1: the adapter is gone"]
    with pytest.raises(can.CanOperationError, match="canfd1: the adapter is gone"):
        receiver.send(can.Message(arbitration_id=1))
    with pytest.raises(can.CanOperationError, match="canfd1: the adapter is gone"):
        receiver.recv(timeout=0)
    # canfd0 goes on; canfd1 is no longer listed.
    sender.send(can.Message(arbitration_id=1))
    with pytest.raises(can.CanInitializationError, match=r"canfd1: no adapter is listed under this name \(listed: canfd0\)"):
        bus("canfd1")


def test_frames_received_before_an_unplug_come_before_its_end(adapters, bus):
    sender, receiver, watcher = bus("canfd0"), bus("canfd1"), bus("canfd1")
    for n in range(20):
        sender.send(can.Message(arbitration_id=n))
        assert watcher.recv(timeout=5).arbitration_id == n  # in every queue of canfd1
    adapters[1].unplug()
    with pytest.raises(can.CanOperationError, match="canfd1: the adapter is gone"):
        watcher.recv(timeout=5)  # the end has reached the queues, behind receiver's 20 frames
    got = []
    with pytest.raises(can.CanOperationError, match="canfd1: the adapter is gone"):
        while True:
            got.append(receiver.recv(timeout=5).arbitration_id)
    assert got == list(range(20))
