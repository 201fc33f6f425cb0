"""python-can interface for Norvane VELOBUS-FD USB-to-CAN-FD adapters.

``can.Bus(interface="tamber", channel="canfd0", fd=True)`` once installed; the
access library is found through ``TAMBER_LIBRARY`` or where the system keeps it.
"""

from .bus import TamberBus

__all__ = ["TamberBus"]
__version__ = "1.0.0"
