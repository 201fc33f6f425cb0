"""The python-can interface "tamber": `can.Bus(interface="tamber", channel="canfd0")`."""

import enum
import logging
from typing import Any, List, Optional, Tuple

import can
from can import BusState, CanInitializationError, CanInterfaceNotImplementedError, CanOperationError, Message

from . import _adapter
from ._convert import to_message, to_record
from ._library import load
from ._queue import DEFAULT_CAPACITY, ReceiveQueue

LOG = logging.getLogger("can.tamber")


class _Protocol(enum.Enum):
    """python-can 4.3's CanProtocol, for the python-can versions before it."""

    CAN_20 = "CAN_20"
    CAN_FD = "CAN_FD"
    CAN_XL = "CAN_XL"


_PROTOCOL = getattr(can, "CanProtocol", _Protocol)

_FALSE = ("0", "false", "no", "off", "")
_TRUE = ("1", "true", "yes", "on")


def parse_bool(value: Any, what: str) -> bool:
    """A flag as python-can's config files give it ("False" is false) or as a value."""
    if isinstance(value, str):
        text = value.strip().lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
        raise ValueError(f"{what} must be true or false, not {value!r}")
    return bool(value)


def parse_int(value: Any, what: str) -> int:
    try:
        number = int(value.strip()) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a whole number, not {value!r}") from None
    if not 0 < number < 1 << 32:
        raise ValueError(f"{what} must be between 1 and 4294967295, not {number}")
    return number


def channel_name(channel: Any) -> str:
    """canfdN, as the plug-in names the adapters; N alone (0 or "0", as `-c 0` gives it) is taken too."""
    if isinstance(channel, int) and not isinstance(channel, bool):
        channel = f"{_adapter.NAME_PREFIX}{channel}"
    text = str(channel).strip() if channel is not None else ""
    if text.isdigit() and text.isascii():
        text = f"{_adapter.NAME_PREFIX}{text}"
    index = text[len(_adapter.NAME_PREFIX) :]
    if not text.startswith(_adapter.NAME_PREFIX) or not index.isdigit() or not index.isascii():
        raise CanInitializationError(f"{text or repr(channel)}: not a channel name; the channels are canfd0, canfd1, ...")
    return text


class TamberBus(can.BusABC):
    """A channel of a Norvane VELOBUS-FD adapter.

    :param channel: ``canfd0``, ``canfd1``, ...: the adapters in the order of the
        library's scan, as the Qt plug-in names them.
    :param bitrate: nominal bitrate in bit/s.
    :param fd: CAN FD; without ``data_bitrate`` the data phase runs at ``bitrate``.
    :param data_bitrate: data-phase bitrate in bit/s; it opens a CAN FD bus
        unless ``fd`` is false, which it contradicts (ValueError).
    :param receive_own_messages: frames this bus sends come back to it (``is_rx`` false).
    :param loopback: the adapter's loop-back mode: sent frames come back as
        received ones and do not reach the bus.
    :param receive_queue_size: frames held for this bus before losses are
        counted in ``lost_frames`` (and said once through ``logging``).

    Other keyword arguments are ignored.
    """

    def __init__(
        self,
        channel: Any = None,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Any = 500000,
        fd: Any = None,
        data_bitrate: Any = None,
        receive_own_messages: Any = False,
        loopback: Any = False,
        receive_queue_size: Any = DEFAULT_CAPACITY,
        **kwargs: Any,
    ) -> None:
        self._adapter = None
        self._queue = None
        self._lost = 0
        name = channel_name(channel)
        bitrate = parse_int(bitrate, "bitrate")
        data = parse_int(data_bitrate, "data_bitrate") if data_bitrate not in (None, "") else None
        # A data-phase bitrate asks for CAN FD: there is no data phase without it.
        fd = parse_bool(fd, "fd") if fd is not None else data is not None
        if data is not None and not fd:
            raise ValueError(f"data_bitrate is for CAN FD, not for a bus opened with fd false (data_bitrate={data})")
        settings = _adapter.Settings(bitrate, fd, (data or bitrate) if fd else None, parse_bool(loopback, "loopback"))
        own = parse_bool(receive_own_messages, "receive_own_messages")
        capacity = parse_int(receive_queue_size, "receive_queue_size")

        super().__init__(name, can_filters=can_filters, **kwargs)
        self.channel = name
        # python-can 4.3 and later read bus.protocol from it.
        self._can_protocol = _PROTOCOL.CAN_FD if fd else _PROTOCOL.CAN_20
        library = load()
        queue = ReceiveQueue(capacity, own)
        try:
            self._adapter = _adapter.acquire(library, name, settings, queue)
        except BaseException:
            queue.close()
            raise
        self._queue = queue
        self.channel_info = f"{name} ({self._adapter.path})"

    def _live_adapter(self):
        if self._adapter is None:
            raise CanOperationError(f"{self.channel}: the bus is shut down")
        return self._adapter

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        self._live_adapter()
        frame, lost, ended = self._queue.take(timeout)
        if lost:
            if not self._lost:
                LOG.warning(
                    "%s: the receive queue (%d frames) overflowed; frames lost are counted in lost_frames",
                    self.channel,
                    self._queue.capacity,
                )
            self._lost += lost
        if ended:
            raise CanOperationError(ended)
        if frame is None:
            return None, False
        return to_message(frame, self.channel), False

    @property
    def lost_frames(self) -> int:
        """Frames this bus lost to a full receive queue, counted as recv finds them."""
        return self._lost

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Queues `msg` for the adapter's writer; with `timeout` (seconds), waits at most that
        long for room in the adapter's transmit queue and raises can.CanTimeoutError past it
        (None: no limit). A write that failed after an earlier send returned is raised here,
        as can.CanOperationError, and this message is not sent then."""
        adapter = self._live_adapter()
        adapter.send(to_record(msg, self.channel, adapter.settings.fd), self._queue, timeout)

    def shutdown(self) -> None:
        adapter, self._adapter = self._adapter, None
        if adapter is None:
            return
        super().shutdown()
        self._queue.end(f"{self.channel}: the bus is shut down")
        _adapter.release(adapter, self._queue)
        self._queue.close()

    def fileno(self) -> int:
        self._live_adapter()
        return self._queue.fileno()

    @property
    def state(self) -> BusState:
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        if new_state != BusState.ACTIVE:
            raise CanInterfaceNotImplementedError(
                f"{self.channel}: the adapter has no listen-only mode; only BusState.ACTIVE is available"
            )

    @staticmethod
    def _detect_available_configs() -> List[dict]:
        try:
            library = load()
        except CanInterfaceNotImplementedError as error:
            LOG.warning("%s", error)
            return []
        listed, _ = _adapter.scan(library)
        # An adapter this process holds open is still there for another bus.
        held = {adapter.path for adapter in _adapter.open_adapters() if not adapter.gone}
        return [
            {"interface": "tamber", "channel": entry.name, "supports_fd": True, "path": entry.path}
            for entry in listed
            if entry.available or entry.path in held
        ]
