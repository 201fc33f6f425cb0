"""Streams of sends over the high-speed USB link: order kept, and a transfer failing mid-stream."""

import re
import threading

import can
from waits import wait_until

from tamber_can import _writer, emulator

FRAMES = 2000


def numbered(sender_id, n):
    return can.Message(arbitration_id=sender_id, is_extended_id=False, data=n.to_bytes(4, "little"))


def test_several_threads_streaming_keep_each_ones_order(adapters, bus, highspeed):
    shared, alone, receiver = bus("canfd0"), bus("canfd0", receive_own_messages=True), bus("canfd1")
    senders = [(0x10, shared), (0x11, shared), (0x12, alone)]
    threads = [
        threading.Thread(target=lambda i=i, b=b: [b.send(numbered(i, n)) for n in range(FRAMES)]) for i, b in senders
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    got = {sender_id: [] for sender_id, _ in senders}
    for _ in range(len(senders) * FRAMES):
        message = receiver.recv(timeout=5)
        assert message is not None
        got[message.arbitration_id].append(int.from_bytes(message.data, "little"))
    assert got == {sender_id: list(range(FRAMES)) for sender_id, _ in senders}
    assert receiver.recv(timeout=0) is None
    # The own copies come from the echoes, in the order the others' copies did.
    own = [alone.recv(timeout=5) for _ in range(len(senders) * FRAMES)]
    assert [int.from_bytes(m.data, "little") for m in own if m.arbitration_id == 0x12] == list(range(FRAMES))
    assert [m.is_rx for m in own if m.arbitration_id == 0x12] == [False] * FRAMES


def test_a_transfer_failing_mid_stream_loses_its_frame_only_and_the_next_send_says_so(adapters, bus, highspeed, caplog):
    sender, receiver = bus("canfd0"), bus("canfd1")
    adapters[0].fail(emulator.FAIL_WRITE_ONE, 50)  # frame 50's transfer fails
    refusals = []

    def send(n):
        try:
            sender.send(numbered(0x20, n))
        except can.CanOperationError as error:
            refusals.append((n, str(error)))

    for n in range(200):
        send(n)

    def said():
        return [r.getMessage() for r in caplog.records if r.name == "can.tamber"]

    wait_until(said, "failure said")
    for n in (200, 201):  # the failure is raised by the first send after it, if none did yet
        send(n)

    got = []
    while not got or got[-1] != 201:
        message = receiver.recv(timeout=5)
        assert message is not None, f"frames after {got[-1:]} missing"
        got.append(int.from_bytes(message.data, "little"))
    assert got == sorted(got)
    assert len(refusals) == 1
    refused_at, text = refusals[0]
    failed = int(re.fullmatch(
        r"canfd0: the adapter refused (\d+) of the frames sent before \(the bulk OUT write failed\); "
        r"this frame was not sent", text).group(1))
    assert said() == [
        f"canfd0: {failed} of the frames accepted by send did not go out: the adapter refused them "
        "(the bulk OUT write failed)"
    ]
    missing = sorted(set(range(202)) - set(got) - {refused_at})
    # The failed frame, and only frames of its run that went behind others
    # that did (none on the emulated adapters, which take none after it).
    assert len(missing) == failed and missing[0] == 50 and missing[-1] < 50 + _writer.RUN
    assert receiver.recv(timeout=0) is None
