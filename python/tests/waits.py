"""Waiting in tests for what another thread does."""

import time


def wait_until(condition, what, guard_s=30):
    """Waits until condition() holds; the limit guards against a hang, it times nothing."""
    deadline = time.monotonic() + guard_s
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {guard_s} s"
        time.sleep(0.001)
