"""Why a connect failed, in the same words as the Qt plug-in's warning lines."""

# tamber_err codes an open, a timing call or a channel start can leave.
REASONS = {
    1: "adapter in use (it cannot be opened)",
    2: "the adapter's USB interface cannot be claimed",
    3: "the adapter's USB interface cannot be queried",
    4: "the adapter's pipes cannot be queried",
    5: "the adapter does not have one bulk IN and one bulk OUT pipe",
    6: "the adapter refused the byte-order request",
    7: "the adapter refused the request for its configuration",
    8: "the adapter refused the request for its timing limits",
    30: "the adapter refused the request for its data-phase timing limits",
    9: "no receive read can be posted on the adapter",
    11: "the adapter refused the bit timing request",
    28: "the adapter refused the data-phase bit timing request",
    10: "the adapter refused the request to start the channel",
    13: "no bit timing reaches the bitrate within the adapter's limits",
    21: "out of memory",
}

BITRATE_UNSUPPORTED = 13
IN_USE = REASONS[1]
NOT_LISTED = "no adapter is listed under this name"
GONE = "the adapter is gone"


def failure_reason(error: int) -> str:
    return REASONS.get(error, f"the adapter access library failed with error {error}")


def timing_failure_reason(error: int, bitrate: int, data_bitrate: int) -> str:
    """`data_bitrate` is 0 for a classic connect."""
    if error != BITRATE_UNSUPPORTED:
        return failure_reason(error)
    if data_bitrate == 0:
        return f"no bit timing reaches {bitrate} bit/s within the adapter's limits"
    return (
        f"no bit timing reaches {bitrate} bit/s with a data phase of {data_bitrate} bit/s "
        "within the adapter's limits"
    )
