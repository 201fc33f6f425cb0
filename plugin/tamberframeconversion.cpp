#include "tamberframeconversion.h"

#include <QtCore/qbytearray.h>

#include <algorithm>
#include <cstring>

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
    const auto length = static_cast<uint8_t>(payload.size());

    record->can_id = canId;
    record->can_dlc = tamber_len2dlc(length);
    record->flags = flags;
    std::memcpy(tamber_frame_data(record), payload.constData(), length);
    return TamberFrameBuild::Ready;
}

QCanBusFrame convertReceivedFrame(tamber_frame* record, const QCanBusFrame::TimeStamp& timeStamp) {
    // Codes above 15 give lengths past the data field.
    const int length = std::min<int>(tamber_frame_dlc2len(record), TAMBER_FRAME_DATA_SIZE);
    QCanBusFrame frame(tamber_frame_id(record),
                       QByteArray(reinterpret_cast<const char*>(tamber_frame_data(record)), length));
    if (tamber_frame_is_extended_id(record)) frame.setExtendedFrameFormat(true);
    if (record->can_id & TAMBER_ID_RTR) frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
    // The adapter marks CAN FD frames of up to 8 bytes, which the length
    // alone cannot tell from classic ones; longer payloads are CAN FD anyway.
    if (record->flags & TAMBER_FLAG_FD) frame.setFlexibleDataRateFormat(true);
    if (frame.hasFlexibleDataRateFormat() && (record->flags & TAMBER_FLAG_BRS)) frame.setBitrateSwitch(true);
    frame.setTimeStamp(timeStamp);
    return frame;
}

QCanBusFrame::TimeStamp elapsedTimeStamp(quint32 frameUs, quint32 startUs, quint64 hostElapsedUs) {
    constexpr quint64 wrapUs = quint64(1) << 32;
    quint64 elapsedUs = quint32(frameUs - startUs);
    // Whole wraps nearest to the host's count: robust to the two clocks
    // drifting apart by anything short of half a wrap (35 minutes).
    if (hostElapsedUs > elapsedUs) elapsedUs += (hostElapsedUs - elapsedUs + wrapUs / 2) / wrapUs * wrapUs;
    return QCanBusFrame::TimeStamp(qint64(elapsedUs / 1000000), qint64(elapsedUs % 1000000));
}
