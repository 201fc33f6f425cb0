/*
 * Turns an error code into a readable reason; the bitrate wording is used for one code, and all
 * others get the library's own text.
 */
#include "tamberfailurereason.h"

QString tamberFailureReason(tamber_err error) { return QString::fromUtf8(tamber_err_text(error)); }

QString tamberTimingFailureReason(tamber_err error, int bitRate, int dataBitRate) {
    if (error != TAMBER_ERR_BITRATE_UNSUPPORTED) return tamberFailureReason(error);
    if (dataBitRate == 0)
        return QStringLiteral("no bit timing reaches %1 bit/s within the adapter's limits").arg(bitRate);
    return QStringLiteral(
               "no bit timing reaches %1 bit/s with a data phase of %2 bit/s within the adapter's limits")
        .arg(bitRate)
        .arg(dataBitRate);
}
