"""Buses on emulated adapters: each test starts from two fresh adapters on one virtual bus.

TAMBER_LIBRARY names the library under test (a build with the emulated USB
layer, or the libusb testbed build under umockdev-wrapper).
"""

import can
import pytest

from tamber_can import _adapter, emulator


@pytest.fixture
def adapters():
    """canfd0 and canfd1, wired to one bus."""
    emulator.reset()
    yield emulator.attach(None, 0), emulator.attach(None, 0)
    leaked = _adapter.open_adapters()
    emulator.reset()
    assert not leaked, "a test left adapters open"


@pytest.fixture
def bus(adapters):
    """Opens buses and shuts every one of them down after the test."""
    opened = []

    def make(channel="canfd0", **kwargs):
        opened.append(can.Bus(interface="tamber", channel=channel, **kwargs))
        return opened[-1]

    yield make
    for each in opened:
        each.shutdown()


@pytest.fixture
def realtime():
    """Virtual bus 0 paced by its bitrate, as a real bus is; skips where the build's bus is unpaced only."""
    if not emulator.set_bus_timing(emulator.BUS_REALTIME):
        pytest.skip("this build's bus carries frames unpaced only")


@pytest.fixture
def highspeed():
    """The USB link on the high-speed microframe grid, as a real adapter's, where the build
    models it (the testbeds take instant only); instant again after the test."""
    emulator.set_usb_link(emulator.USB_LINK_HIGHSPEED)
    yield
    emulator.set_usb_link(emulator.USB_LINK_INSTANT)

