"""python-can's own tools, and the README's example, on the emulated adapters."""

import os
import pathlib
import re
import selectors
import signal
import subprocess
import sys
import time

import can
from own_process import own_process

HERE = pathlib.Path(__file__).parent
README = HERE.parent.parent / "README.md"
DEADLINE_S = 60  # against a hang only; nothing here is timed


def lines_until(process, done):
    """stdout lines of `process` until done(lines) holds."""
    lines, pending = [], b""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        give_up = time.monotonic() + DEADLINE_S
        while not done(lines):
            assert selector.select(timeout=max(0, give_up - time.monotonic())), f"stuck after {lines}"
            chunk = os.read(process.stdout.fileno(), 65536)
            assert chunk, f"the tool ended after {lines}"
            pending += chunk
            *complete, pending = pending.split(b"\n")
            lines += [line.decode() for line in complete]
    return lines


def test_the_logger_records_frames_sent_on_the_other_adapter():
    command, environment = own_process(
        [sys.executable, "-u", str(HERE / "beside_tool.py"), "send", "5",
         "can.logger", "-i", "tamber", "-c", "canfd1", "-b", "500000", "--fd"]
    )
    process = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        lines_until(process, lambda lines: any(line.startswith("Connected to TamberBus: canfd1") for line in lines))
        process.stdin.write(b"go\n")
        process.stdin.flush()
        frames = lines_until(process, lambda lines: sum("Timestamp:" in line for line in lines) == 5)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=DEADLINE_S) == 0
    finally:
        process.kill()
        process.wait()
    logged = [re.search(r"ID: (\w+) .*DL: +(\d+) +([0-9a-f ]+?) +Channel: (\w+)", line).groups()
              for line in frames if "Timestamp:" in line]
    assert logged == [(f"{0x100 + n:08x}", "12", " ".join([f"{n:02x}"] * 12), "canfd1") for n in range(5)]


def test_the_player_replays_a_log_file_onto_canfd0(tmp_path):
    log = tmp_path / "replay.log"
    with can.CanutilsLogWriter(str(log), channel="canfd0") as writer:
        for n in range(4):
            writer.on_message_received(can.Message(timestamp=1000 + n * 0.001, arbitration_id=0x300 + n,
                                                   is_extended_id=False, data=[n, n + 1]))
    command, environment = own_process(
        [sys.executable, str(HERE / "beside_tool.py"), "receive", "4",
         "can.player", "-i", "tamber", "-c", "canfd0", "-b", "500000", str(log)]
    )
    result = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=DEADLINE_S)
    assert result.returncode == 0, result.stderr
    received = [line for line in result.stdout.splitlines() if "#" in line]
    assert received == [f"{0x300 + n:03X}#{n:02X}{n + 1:02X}" for n in range(4)]


def test_the_readmes_python_example_runs():
    section = README.read_text().split("\n## Python\n", 1)[1]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    command, environment = own_process([sys.executable, "-c", example])
    result = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=DEADLINE_S)
    assert result.returncode == 0, result.stderr
    assert re.search(r"ID: 00000123 .* DL: 12 .* Channel: canfd1", result.stdout), result.stdout


def test_the_logger_refuses_passive_with_the_interfaces_reason():
    command, environment = own_process(
        [sys.executable, "-m", "can.logger", "-i", "tamber", "-c", "canfd1", "--passive"]
    )
    result = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=DEADLINE_S)
    assert result.returncode != 0
    assert result.stderr.rstrip().endswith(
        "can.exceptions.CanInterfaceNotImplementedError: canfd1: the adapter has no listen-only mode; "
        "only BusState.ACTIVE is available"
    ), result.stderr
