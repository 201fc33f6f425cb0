"""Runs one of python-can's tools in this process, beside a thread of its own.

The emulated adapters live inside one process, so whatever talks to the
tool's channel must share its process:

    beside_tool.py send N TOOL ARGS...     once a line arrives on stdin, sends
                                           N numbered frames on canfd0
    beside_tool.py receive N TOOL ARGS...  holds canfd1 open while the tool
                                           runs, then prints the N frames it
                                           received, one ID#DATA line each
"""

import runpy
import sys
import threading

import can


def send(count):
    sys.stdin.readline()
    with can.Bus(interface="tamber", channel="canfd0", fd=True) as bus:
        for n in range(count):
            bus.send(can.Message(arbitration_id=0x100 + n, data=bytes([n] * 12), is_fd=True, bitrate_switch=True))


def main():
    mode, count, tool, arguments = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    listener = None
    if mode == "send":
        threading.Thread(target=send, args=(count,), daemon=True).start()
    else:
        listener = can.Bus(interface="tamber", channel="canfd1")
    sys.argv = [tool, *arguments]
    try:
        runpy.run_module(tool, run_name="__main__", alter_sys=True)
    except SystemExit as ended:
        if ended.code:
            raise
    if listener is not None:
        with listener:
            for _ in range(count):
                message = listener.recv(timeout=10)
                print(f"{message.arbitration_id:03X}#{bytes(message.data).hex().upper()}", flush=True)


main()
