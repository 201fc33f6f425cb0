/*
 * Translates between QCanBusFrame and tamber_frame in both directions. On the way out,
 * buildTamberFrame packs a frame into a record, and invalidFrameReason puts into words why a frame
 * fails isValid(). On the way in, convertRecord sorts records by type: errors are unpacked there,
 * while echoes and received frames share convertReceivedFrame. The caller supplies the time stamp,
 * which elapsedTimeStamp works out from the adapter's counter and the host's clock.
 */
#include "tamberframeconversion.h"

#include <QtCore/qbytearray.h>

#include <algorithm>
#include <cstring>

// Both refusals return before a field is written, so unless the result is Ready the record is left
// all zero.
TamberFrameBuild buildTamberFrame(const QCanBusFrame& frame, tamber_frame* record) {
    std::memset(record, 0, sizeof *record);

    const QCanBusFrame::FrameType type = frame.frameType();
    quint32 canId = type == QCanBusFrame::ErrorFrame ? 0 : frame.frameId();
    uint8_t flags = 0;
    if (frame.hasFlexibleDataRateFormat()) {
        flags |= TAMBER_FLAG_FD;
        if (frame.hasBitrateSwitch()) flags |= TAMBER_FLAG_BRS;
    }

    switch (type) {
        case QCanBusFrame::DataFrame:
            break;
        case QCanBusFrame::ErrorFrame:
            canId |= TAMBER_ID_ERR;
            break;
        case QCanBusFrame::RemoteRequestFrame:
            canId |= TAMBER_ID_RTR;
            break;
        default:
            return TamberFrameBuild::Dropped;
    }
    if (frame.hasExtendedFrameFormat()) canId |= TAMBER_ID_EXTENDED;

    const QByteArray payload = frame.payload();
    if (payload.size() > int(TAMBER_FRAME_DATA_SIZE)) return TamberFrameBuild::TooLong;
    // The cast loses nothing, since longer payloads were refused above.
    const auto length = static_cast<uint8_t>(payload.size());

    record->can_id = canId;
    record->can_dlc = tamber_len2dlc(length);
    record->flags = flags;
    // Bytes behind the payload stay zero from the memset, so a length code that covers more bytes
    // than were given sends no leftovers.
    std::memcpy(tamber_frame_data(record), payload.constData(), length);
    return TamberFrameBuild::Ready;
}

QCanBusFrame convertReceivedFrame(tamber_frame* record, const QCanBusFrame::TimeStamp& timeStamp) {
    // Codes above 15 give lengths past the data field.
    const int length = std::min<int>(tamber_frame_dlc2len(record), TAMBER_FRAME_DATA_SIZE);
    QCanBusFrame frame(tamber_frame_id(record),
                       QByteArray(reinterpret_cast<const char*>(tamber_frame_data(record)), length));
    // The value alone cannot tell the format: 0x123 is a valid identifier in both.
    if (tamber_frame_is_extended_id(record)) frame.setExtendedFrameFormat(true);
    if (record->can_id & TAMBER_ID_RTR) frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
    // The adapter marks CAN FD frames of up to 8 bytes, which the length
    // alone cannot tell from classic ones; longer payloads are CAN FD anyway.
    if (record->flags & TAMBER_FLAG_FD) frame.setFlexibleDataRateFormat(true);
    // Needs the CAN FD mark settled first; on a classic frame the flag is ignored.
    if (frame.hasFlexibleDataRateFormat() && (record->flags & TAMBER_FLAG_BRS)) frame.setBitrateSwitch(true);
    frame.setTimeStamp(timeStamp);
    return frame;
}

// The checks run from the most specific to the last text, which is reached only when no other rule
// explains the failure. A base frame with identifier 0x800 stops at the first check, a CAN FD
// frame of 10 bytes at the third.
QString invalidFrameReason(const QCanBusFrame& frame) {
    if (frame.isValid()) return QString();
    const int length = int(frame.payload().size());
    const bool fdLength = length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 ||
                          length == 32 || length == 48 || length == 64;
    if (!frame.hasExtendedFrameFormat() && frame.frameId() > 0x7FFu)
        return QStringLiteral("identifier 0x%1 does not fit in the base format (0x7FF at most)")
            .arg(frame.frameId(), 0, 16);
    if (frame.hasFlexibleDataRateFormat() && frame.frameType() == QCanBusFrame::RemoteRequestFrame)
        return QStringLiteral("a remote request cannot be a CAN FD frame");
    if (frame.hasFlexibleDataRateFormat() && !fdLength)
        return QStringLiteral(
                   "a CAN FD frame of %1 bytes has no length code (0 to 8, 12, 16, 20, 24, 32, 48 or 64)")
            .arg(length);
    if (!frame.hasFlexibleDataRateFormat() && length > 8)
        return QStringLiteral("a classic frame of %1 bytes (8 at most)").arg(length);
    // QCanBusFrame keeps no identifier above 29 bits, only that it was set.
    return QStringLiteral("the frame's identifier is invalid (above 0x1FFFFFFF)");
}

QCanBusFrame convertRecord(tamber_frame* record, const QCanBusFrame::TimeStamp& timeStamp) {
    switch (tamber_frame_type(record)) {
        case TAMBER_FRAMETYPE_ERROR: {
            const int length = std::min<int>(tamber_frame_dlc2len(record), TAMBER_FRAME_DATA_SIZE);
            QCanBusFrame frame(QCanBusFrame::ErrorFrame);
            // The mask keeps just the error class bits, as the identifier field may hold others.
            frame.setError(QCanBusFrame::FrameErrors(int(tamber_frame_id(record) & QCanBusFrame::AnyError)));
            frame.setPayload(QByteArray(reinterpret_cast<const char*>(tamber_frame_data(record)), length));
            frame.setTimeStamp(timeStamp);
            return frame;
        }
        case TAMBER_FRAMETYPE_ECHO: {
            QCanBusFrame frame = convertReceivedFrame(record, timeStamp);
            frame.setLocalEcho(true);
            return frame;
        }
        default:
            return convertReceivedFrame(record, timeStamp);
    }
}

QCanBusFrame::TimeStamp elapsedTimeStamp(quint32 frameUs, quint32 startUs, quint64 hostElapsedUs) {
    constexpr quint64 wrapUs = quint64(1) << 32;
    // Unsigned subtraction bridges one counter wrap: a start of 4294967000 and a frame at 704 give
    // 1000. With the host at 4294968500, the rounding below then adds one whole wrap, for
    // 4294968296 in total, or 4294 s and 968296 us. A host only 4000 us ahead adds none.
    quint64 elapsedUs = quint32(frameUs - startUs);
    // Whole wraps nearest to the host's count: robust to the two clocks
    // drifting apart by anything short of half a wrap (35 minutes).
    if (hostElapsedUs > elapsedUs) elapsedUs += (hostElapsedUs - elapsedUs + wrapUs / 2) / wrapUs * wrapUs;
    return QCanBusFrame::TimeStamp(qint64(elapsedUs / 1000000), qint64(elapsedUs % 1000000));
}
