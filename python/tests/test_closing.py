"""Shutting a bus down: beside sending threads, and with frames still waiting to go out."""

import os
import subprocess
import sys
import textwrap

import pytest
from own_process import own_process

DEADLINE_S = 120  # against a hang only; nothing here is timed
# Instant, and the high-speed link on which frames wait in flight when the bus closes.
LINKS = pytest.mark.parametrize("link", ["instant", "highspeed"])


def run_python(code, **environment):
    command, env = own_process([sys.executable, "-c", textwrap.dedent(code)])
    return subprocess.run(command, env={**env, **environment}, capture_output=True, text=True, timeout=DEADLINE_S)


@LINKS
def test_a_shutdown_beside_sending_threads_ends_their_sends_with_an_error(link):
    # In a process of its own, so that a send into a closed record ends that
    # process only. python-can's periodic task is one more sender: its stop()
    # does not wait for its thread.
    result = run_python(
        """
        import threading, time, can

        ended = []

        def keep_sending(bus):
            try:
                while True:
                    bus.send(can.Message(arbitration_id=0x10, data=bytes(8)))
            except can.CanOperationError as error:
                ended.append(str(error))

        for _ in range(5):
            with can.Bus(interface="tamber", channel="canfd1"):
                bus = can.Bus(interface="tamber", channel="canfd0")
                threads = [threading.Thread(target=keep_sending, args=(bus,)) for _ in range(2)]
                for thread in threads:
                    thread.start()
                bus.send_periodic(can.Message(arbitration_id=0x20), 0.0001)
                time.sleep(0.02)
                bus.shutdown()
                for thread in threads:
                    thread.join()
        print(sorted(set(ended)), len(ended))
        """,
        TAMBER_EMU_USB_LINK=link,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "['canfd0: the bus is shut down'] 10"


# How the sending process ends: its bus shut down by a with block, then gone
# at once (no exit handler runs); or ending with the bus still open.
ENDINGS = [
    ("a with block", """
        import os, can
        with can.Bus(interface="tamber", channel="canfd0", bitrate=125000) as bus:
            for n in range(300):
                bus.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=n.to_bytes(8, "little")))
        os._exit(0)
        """),
    ("the process's end", """
        import can
        bus = can.Bus(interface="tamber", channel="canfd0", bitrate=125000)
        for n in range(300):
            bus.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=n.to_bytes(8, "little")))
        """),
]


@LINKS
@pytest.mark.parametrize("sender", [e[1] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_every_frame_accepted_goes_out_before_the_bus_closes(realtime, sender, link):
    # Two processes on one shared bus, the receiver's reporting what it got.
    shared = dict(
        TAMBER_EMU_SHARED_BUS=f"closing-{os.getpid()}", TAMBER_EMU_BUS_TIMING="realtime", TAMBER_EMU_USB_LINK=link
    )
    command, env = own_process(
        [sys.executable, "-u", "-c", textwrap.dedent(
            """
            import can
            with can.Bus(interface="tamber", channel="canfd1", bitrate=125000) as bus:
                print("ready", flush=True)
                got = []
                while len(got) < 300 and (message := bus.recv(timeout=5)) is not None:
                    got.append(int.from_bytes(message.data, "little"))
                print(got == list(range(300)), len(got))
            """
        )]
    )
    receiver = subprocess.Popen(command, env={**env, **shared}, stdout=subprocess.PIPE, text=True)
    try:
        assert receiver.stdout.readline() == "ready\n"
        sent = run_python(sender, **shared)
        assert sent.returncode == 0, sent.stderr
        assert receiver.stdout.readline() == "True 300\n"
    finally:
        receiver.kill()
        receiver.wait()
