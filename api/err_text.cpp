// The one table of texts for the error codes: the C interface returns them,
// and the Qt plug-in's reasons and the examples print them, so each is
// written here only.
#include "tamber.h"

namespace {

struct ErrText {
    tamber_err code;
    const char* text;
};

// Said from the caller's side: what did not happen, not which call failed.
constexpr ErrText texts[] = {
    {TAMBER_ERR_OK, "no error"},
    {TAMBER_ERR_CREATE_FILE, "adapter in use (it cannot be opened)"},
    {TAMBER_ERR_WINUSB_INIT, "the adapter's USB interface cannot be claimed"},
    {TAMBER_ERR_QUERY_INTERFACE, "the adapter's USB interface cannot be queried"},
    {TAMBER_ERR_QUERY_PIPE, "the adapter's pipes cannot be queried"},
    {TAMBER_ERR_PIPE_LAYOUT, "the adapter does not have one bulk IN and one bulk OUT pipe"},
    {TAMBER_ERR_SET_BYTE_ORDER, "the adapter refused the byte-order request"},
    {TAMBER_ERR_GET_DEVICE_CONFIG, "the adapter refused the request for its configuration"},
    {TAMBER_ERR_GET_CAPABILITIES, "the adapter refused the request for its timing limits"},
    {TAMBER_ERR_SUBMIT_READ, "no receive read can be posted on the adapter"},
    {TAMBER_ERR_SET_MODE, "the adapter refused the request to start or stop the channel"},
    {TAMBER_ERR_SET_TIMING, "the adapter refused the bit timing request"},
    {TAMBER_ERR_CLOCK_UNSUPPORTED, "the fixed bitrate table needs an adapter clock of 48 MHz"},
    {TAMBER_ERR_BITRATE_UNSUPPORTED, "no bit timing reaches the bitrate within the adapter's limits"},
    {TAMBER_ERR_SEND_FRAME, "the adapter refused the frame"},
    {TAMBER_ERR_READ_TIMEOUT, "no frame arrived in time"},
    {TAMBER_ERR_READ_WAIT, "waiting for a received frame failed (is the adapter open?)"},
    {TAMBER_ERR_READ_RESULT, "a receive transfer from the adapter failed"},
    {TAMBER_ERR_DETAIL_SIZE, "the size of an adapter's path cannot be read"},
    {TAMBER_ERR_DETAIL_QUERY, "an adapter's path cannot be read"},
    {TAMBER_ERR_NO_MEMORY, "out of memory"},
    {TAMBER_ERR_PATH_TOO_LONG, "an adapter's path is too long"},
    {TAMBER_ERR_GUID, "the adapters' device-interface class is not valid"},
    {TAMBER_ERR_CLASS_DEVS, "the system's list of adapters cannot be had"},
    {TAMBER_ERR_ENUM_INTERFACES, "the system's list of adapters cannot be walked"},
    {TAMBER_ERR_INDEX, "no record at this list index"},
    {TAMBER_ERR_SET_DATA_TIMING, "the adapter refused the data-phase bit timing request"},
    {TAMBER_ERR_SET_SWCAN, "the adapter refused the single-wire CAN request"},
    {TAMBER_ERR_GET_DATA_CAPABILITIES, "the adapter refused the request for its data-phase timing limits"},
    {TAMBER_ERR_SET_TERMINATION, "the adapter refused the termination request"},
    {TAMBER_ERR_GET_TIMESTAMP, "the adapter's microsecond counter cannot be read"},
    {TAMBER_ERR_SET_CLKSRC, "the adapter refused the clock-source request"},
    {TAMBER_ERR_NO_PERMISSION, "no permission to open the adapter (is the udev rule installed?)"},
};

}  // namespace

extern "C" {

const char* tamber_err_text(tamber_err code) {
    for (const ErrText& entry : texts) {
        if (entry.code == code) return entry.text;
    }
    // No buffer to format a number into: the text must stay static and
    // safe from any thread.
    return "unknown error code";
}

}  // extern "C"
