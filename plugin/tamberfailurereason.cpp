#include "tamberfailurereason.h"

namespace {

struct Reason {
    tamber_err error;
    const char* text;
};

// Every code an open, a timing call or a channel start can leave.
const Reason reasons[] = {
    {TAMBER_ERR_CREATE_FILE, "adapter in use (it cannot be opened)"},
    {TAMBER_ERR_WINUSB_INIT, "the adapter's USB interface cannot be claimed"},
    {TAMBER_ERR_QUERY_INTERFACE, "the adapter's USB interface cannot be queried"},
    {TAMBER_ERR_QUERY_PIPE, "the adapter's pipes cannot be queried"},
    {TAMBER_ERR_PIPE_LAYOUT, "the adapter does not have one bulk IN and one bulk OUT pipe"},
    {TAMBER_ERR_SET_BYTE_ORDER, "the adapter refused the byte-order request"},
    {TAMBER_ERR_GET_DEVICE_CONFIG, "the adapter refused the request for its configuration"},
    {TAMBER_ERR_GET_CAPABILITIES, "the adapter refused the request for its timing limits"},
    {TAMBER_ERR_GET_DATA_CAPABILITIES, "the adapter refused the request for its data-phase timing limits"},
    {TAMBER_ERR_SUBMIT_READ, "no receive read can be posted on the adapter"},
    {TAMBER_ERR_SET_TIMING, "the adapter refused the bit timing request"},
    {TAMBER_ERR_SET_DATA_TIMING, "the adapter refused the data-phase bit timing request"},
    {TAMBER_ERR_SET_MODE, "the adapter refused the request to start the channel"},
    {TAMBER_ERR_BITRATE_UNSUPPORTED, "no bit timing reaches the bitrate within the adapter's limits"},
    {TAMBER_ERR_NO_MEMORY, "out of memory"},
};

}  // namespace

QString tamberFailureReason(tamber_err error) {
    for (const Reason& reason : reasons) {
        if (reason.error == error) return QString::fromLatin1(reason.text);
    }
    return QStringLiteral("the adapter access library failed with error %1").arg(int(error));
}

QString tamberTimingFailureReason(tamber_err error, int bitRate, int dataBitRate) {
    if (error != TAMBER_ERR_BITRATE_UNSUPPORTED) return tamberFailureReason(error);
    if (dataBitRate == 0)
        return QStringLiteral("no bit timing reaches %1 bit/s within the adapter's limits").arg(bitRate);
    return QStringLiteral(
               "no bit timing reaches %1 bit/s with a data phase of %2 bit/s within the adapter's limits")
        .arg(bitRate)
        .arg(dataBitRate);
}
