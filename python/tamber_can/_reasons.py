"""Why a connect failed, in the same words as the Qt plug-in's warning lines."""

BITRATE_UNSUPPORTED = 13
NOT_LISTED = "no adapter is listed under this name"
GONE = "the adapter is gone"


def failure_reason(library, error: int) -> str:
    """The library's own text for `error`: its one table, which the plug-in prints too."""
    return library.error_text(error)


def timing_failure_reason(library, error: int, bitrate: int, data_bitrate: int) -> str:
    """`data_bitrate` is 0 for a classic connect."""
    if error != BITRATE_UNSUPPORTED:
        return failure_reason(library, error)
    if data_bitrate == 0:
        return f"no bit timing reaches {bitrate} bit/s within the adapter's limits"
    return (
        f"no bit timing reaches {bitrate} bit/s with a data phase of {data_bitrate} bit/s "
        "within the adapter's limits"
    )
