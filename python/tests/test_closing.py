"""Shutting a bus down: beside sending threads, and with frames still waiting to go out."""

import os
import subprocess
import sys
import textwrap

import can
from own_process import own_process

DEADLINE_S = 120  # against a hang only; nothing here is timed


def run_python(code, **environment):
    command, env = own_process([sys.executable, "-c", textwrap.dedent(code)])
    return subprocess.run(command, env={**env, **environment}, capture_output=True, text=True, timeout=DEADLINE_S)


def test_a_shutdown_beside_two_sending_threads_ends_their_sends_with_an_error():
    # Its own process: before, the sends wrote into the freed record and the
    # interpreter died.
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
                time.sleep(0.02)
                bus.shutdown()
                for thread in threads:
                    thread.join()
        print(sorted(set(ended)), len(ended))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "['canfd0: the bus is shut down'] 10"


def test_a_closing_bus_first_sends_every_frame_it_accepted(adapters, bus, realtime):
    receiver = bus("canfd1", bitrate=125000)
    with can.Bus(interface="tamber", channel="canfd0", bitrate=125000) as sender:
        for n in range(500):
            sender.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=n.to_bytes(2, "little")))
    got = []
    while (message := receiver.recv(timeout=2)) is not None:
        got.append(int.from_bytes(message.data, "little"))
    assert got == list(range(500))


def test_an_ending_process_first_sends_every_frame_its_open_buses_accepted(realtime, tmp_path):
    # Two processes on one shared bus: the sender's ends with its bus still open.
    shared = dict(TAMBER_EMU_SHARED_BUS=f"closing-{os.getpid()}", TAMBER_EMU_BUS_TIMING="realtime")
    command, env = own_process(
        [sys.executable, "-u", "-c", textwrap.dedent(
            """
            import can
            with can.Bus(interface="tamber", channel="canfd1", bitrate=125000) as bus:
                print("ready", flush=True)
                count = 0
                while count < 300 and bus.recv(timeout=5) is not None:
                    count += 1
                print(count)
            """
        )]
    )
    receiver = subprocess.Popen(command, env={**env, **shared}, stdout=subprocess.PIPE, text=True)
    try:
        assert receiver.stdout.readline() == "ready\n"
        sent = run_python(
            """
            import can
            bus = can.Bus(interface="tamber", channel="canfd0", bitrate=125000)
            for n in range(300):
                bus.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=bytes(8)))
            """,
            **shared,
        )
        assert sent.returncode == 0, sent.stderr
        assert receiver.stdout.readline() == "300\n"
    finally:
        receiver.kill()
        receiver.wait()
