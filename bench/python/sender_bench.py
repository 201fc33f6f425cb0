"""What a python-can sender of the tamber interface reaches: a loop of bus.send.

    sender_bench.py FRAMES      canfd0 sends FRAMES frames back to back to canfd1 on a
                                realtime emulated bus, over the instant USB link and
                                over the high-speed link model, for each bus row:
                                frames per second from the first send to the time
                                stamp of the last frame canfd1 received, and the
                                process's CPU per frame (every thread's, the
                                emulated bus's and canfd1's reader among them)

Prints "row.link.frames_per_s value" lines (and ".lost", ".cpu_us_per_frame"). Run it with
TAMBER_LIBRARY naming an emulated build.
"""

import resource
import sys
import time

import can

from tamber_can import emulator

# name, the buses' arguments, the message's
ROWS = [
    ("classic8_1M", dict(bitrate=1_000_000), dict(is_extended_id=False, data=bytes(8))),
    ("fd8_500k_5M", dict(bitrate=500_000, fd=True, data_bitrate=5_000_000),
     dict(is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(8))),
]
LINKS = [("instant", emulator.USB_LINK_INSTANT), ("highspeed", emulator.USB_LINK_HIGHSPEED)]


def cpu_s():
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime


def frames_per_s(settings, message, frames):
    """(frames/s, frames lost, CPU seconds) of one run."""
    emulator.reset()
    emulator.attach(None, 0), emulator.attach(None, 0)
    if not emulator.set_bus_timing(emulator.BUS_REALTIME):
        raise SystemExit("this build's bus carries frames unpaced only")
    with can.Bus(interface="tamber", channel="canfd1", **settings) as receiver:
        with can.Bus(interface="tamber", channel="canfd0", **settings) as sender:
            start, cpu = time.time(), cpu_s()
            for n in range(frames):
                sender.send(can.Message(arbitration_id=n & 0x7FF, **message))
            got = []
            while len(got) < frames and (received := receiver.recv(timeout=2)) is not None:
                got.append(received)
            cpu = cpu_s() - cpu
    if not got:
        return 0.0, frames, cpu
    return len(got) / (got[-1].timestamp - start), frames - len(got), cpu


def main(frames: int) -> None:
    for name, settings, message in ROWS:
        for link, mode in LINKS:
            if not emulator.set_usb_link(mode):
                raise SystemExit(f"this build has no {link} link")
            rate, lost, cpu = frames_per_s(settings, message, frames)
            print(f"{name}.{link}.frames_per_s {rate:.0f}")
            print(f"{name}.{link}.lost {lost}")
            print(f"{name}.{link}.cpu_us_per_frame {cpu * 1e6 / frames:.1f}")
    emulator.set_usb_link(emulator.USB_LINK_INSTANT)


if __name__ == "__main__":
    main(int(sys.argv[1]))
