"""What a python-can bus of the tamber interface costs: idle, and receiving a full bus.

    receiver_bench.py idle SECONDS      one bus open on an idle bus: the process's
                                        wake-ups per second while recv waits
    receiver_bench.py full FRAMES       canfd1 receiving a full realtime 1 Mbit/s bus
                                        of classic 8-byte frames, sent by a process
                                        of its own on a shared emulated bus: CPU
                                        and wake-ups per frame, frames per second

Prints "key value" lines. Run it with TAMBER_LIBRARY naming an emulated build.
"""

import os
import resource
import subprocess
import sys
import threading
import time

import can

WARM_UP = 2000
BITRATE = 1_000_000


def usage():
    """(CPU seconds, context switches) of this process so far, every thread's."""
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime, used.ru_nvcsw + used.ru_nivcsw


def threads_usage():
    """{role: (CPU seconds, context switches)} of this process's threads: the one in
    recv, the bus's reader, and the library's own (the emulated bus) together."""
    ticks = os.sysconf("SC_CLK_TCK")
    readers = {t.native_id for t in threading.enumerate() if t.name.startswith("tamber ")}
    roles = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/self/task/{tid}/status") as status:
                switches = sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        except FileNotFoundError:
            continue
        cpu = (int(fields[11]) + int(fields[12])) / ticks
        role = "recv" if int(tid) == threading.main_thread().native_id else "reader" if int(tid) in readers else "library"
        before = roles.get(role, (0.0, 0))
        roles[role] = (before[0] + cpu, before[1] + switches)
    return roles


def idle(seconds: float) -> None:
    with can.Bus(interface="tamber", channel="canfd0", bitrate=BITRATE) as bus:
        bus.recv(timeout=0.5)  # the reader settles into its waits
        cpu, switches = usage()
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            bus.recv(timeout=seconds)
        cpu_after, switches_after = usage()
        elapsed = time.monotonic() - start
    print(f"idle.wakeups_per_s {(switches_after - switches) / elapsed:.2f}")
    print(f"idle.cpu_ms_per_s {(cpu_after - cpu) * 1000 / elapsed:.3f}")


def send(frames: int) -> None:
    with can.Bus(interface="tamber", channel="canfd0", bitrate=BITRATE) as bus:
        sys.stdin.readline()
        message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
        for _ in range(frames):
            bus.send(message)


def full(frames: int) -> None:
    os.environ.setdefault("TAMBER_EMU_SHARED_BUS", f"receiver-bench-{os.getpid()}")
    os.environ["TAMBER_EMU_BUS_TIMING"] = "realtime"
    sender = subprocess.Popen(
        [sys.executable, __file__, "send", str(WARM_UP + frames)], stdin=subprocess.PIPE, env=os.environ
    )
    try:
        with can.Bus(interface="tamber", channel="canfd1", bitrate=BITRATE) as bus:
            time.sleep(0.5)  # the sender's bus is open
            sender.stdin.write(b"go\n")
            sender.stdin.flush()
            for _ in range(WARM_UP):
                if bus.recv(timeout=10) is None:
                    raise SystemExit("the sender sent nothing")
            cpu, switches = usage()
            by_thread = threads_usage()
            start = time.monotonic()
            got = 0
            while got < frames and bus.recv(timeout=2) is not None:
                got += 1
            elapsed = time.monotonic() - start
            cpu_after, switches_after = usage()
            by_thread_after = threads_usage()
    finally:
        sender.wait(timeout=60)
    print(f"full.frames_per_s {got / elapsed:.0f}")
    print(f"full.lost {frames - got}")
    print(f"full.cpu_us_per_frame {(cpu_after - cpu) * 1e6 / max(got, 1):.1f}")
    print(f"full.cpu_share {(cpu_after - cpu) / elapsed:.3f}")
    print(f"full.wakeups_per_frame {(switches_after - switches) / max(got, 1):.2f}")
    for role, (cpu_then, switches_then) in sorted(by_thread_after.items()):
        cpu_before, switches_before = by_thread.get(role, (0.0, 0))
        print(f"full.{role}.cpu_us_per_frame {(cpu_then - cpu_before) * 1e6 / max(got, 1):.1f}")
        print(f"full.{role}.wakeups_per_frame {(switches_then - switches_before) / max(got, 1):.2f}")


if __name__ == "__main__":
    {"idle": lambda n: idle(float(n)), "send": lambda n: send(int(n)), "full": lambda n: full(int(n))}[
        sys.argv[1]
    ](sys.argv[2])
