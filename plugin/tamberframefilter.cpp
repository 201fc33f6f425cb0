/*
 * Decides which received frames reach the application, and turns the device's configuration values
 * into the settings for that. tamberRawFilters and tamberErrorFilter check a QVariant and return
 * an empty text on success or the reason for refusing it. Their results have the form that
 * TamberFrameFilter::passes tests frames against: a filter list for ordinary frames and a set of
 * error classes for error frames. tamberErrorClasses names the classes of an error frame in words.
 */
#include "tamberframefilter.h"

#include <QtCore/qstringlist.h>

namespace {

using Filter = QCanBusDevice::Filter;

// Identifier, type and format must all agree. Identifiers are compared only in the mask's bits:
// frameId 0x123 with mask 0x7F0 lets 0x120 to 0x12F through, and a mask of 0 any identifier.
// InvalidFrame as the type stands for every type.
bool matches(const Filter& filter, const QCanBusFrame& frame) {
    if ((frame.frameId() & filter.frameIdMask) != (filter.frameId & filter.frameIdMask)) return false;
    if (filter.type != QCanBusFrame::InvalidFrame && filter.type != frame.frameType()) return false;
    const Filter::FormatFilter format =
        frame.hasExtendedFrameFormat() ? Filter::MatchExtendedFormat : Filter::MatchBaseFormat;
    return (filter.format & format) != 0;
}

const struct {
    QCanBusFrame::FrameError error;
    const char* name;
} errorNames[] = {
    {QCanBusFrame::TransmissionTimeoutError, "transmission timeout"},
    {QCanBusFrame::LostArbitrationError, "lost arbitration"},
    {QCanBusFrame::ControllerError, "controller problem"},
    {QCanBusFrame::ProtocolViolationError, "protocol violation"},
    {QCanBusFrame::TransceiverError, "transceiver problem"},
    {QCanBusFrame::MissingAcknowledgmentError, "no acknowledge"},
    {QCanBusFrame::BusOffError, "bus off"},
    {QCanBusFrame::BusError, "bus error"},
    {QCanBusFrame::ControllerRestartError, "controller restarted"},
    {QCanBusFrame::UnknownError, "unknown error"},
};

}  // namespace

bool TamberFrameFilter::passes(const QCanBusFrame& frame) const {
    // Error frames are judged by their classes alone and never reach the list; with no class
    // selected, none passes.
    if (frame.frameType() == QCanBusFrame::ErrorFrame) return (frame.error() & errors) != 0;
    if (raw.isEmpty()) return true;
    // One matching filter is enough, so order and duplicates do not change the result.
    for (const Filter& filter : raw) {
        if (matches(filter, frame)) return true;
    }
    return false;
}

QString tamberRawFilters(const QVariant& value, QList<Filter>* filters) {
    // Cleared first and filled only after every entry has passed, so a refused value leaves an
    // empty list, never a partial one. An unset value is no error and means no filtering.
    filters->clear();
    if (!value.isValid()) return QString();
    if (value.userType() != qMetaTypeId<QList<Filter>>())
        return QStringLiteral("RawFilterKey holds a %1, not a list of QCanBusDevice::Filter")
            .arg(QString::fromLatin1(value.typeName()));
    const QList<Filter> list = value.value<QList<Filter>>();
    for (int i = 0; i < list.size(); ++i) {
        const Filter& filter = list.at(i);
        switch (filter.type) {
            case QCanBusFrame::InvalidFrame:
            case QCanBusFrame::DataFrame:
            case QCanBusFrame::ErrorFrame:
            case QCanBusFrame::RemoteRequestFrame:
                break;
            default:
                return QStringLiteral("filter %1: no frame is of type %2").arg(i).arg(int(filter.type));
        }
        // Refuses unknown bits as well as 0, which could match no frame.
        if ((filter.format & ~Filter::MatchBaseAndExtendedFormat) != 0 || filter.format == 0)
            return QStringLiteral("filter %1: format %2 matches neither base nor extended frames")
                .arg(i)
                .arg(int(filter.format));
    }
    *filters = list;
    return QString();
}

QString tamberErrorFilter(const QVariant& value, QCanBusFrame::FrameErrors* errors) {
    *errors = QCanBusFrame::NoError;
    if (!value.isValid()) return QString();
    if (value.userType() == qMetaTypeId<QCanBusFrame::FrameErrors>()) {
        *errors = value.value<QCanBusFrame::FrameErrors>() & QCanBusFrame::AnyError;
        return QString();
    }
    bool number = false;
    const uint bits = value.toUInt(&number);
    // toUInt also converts text such as "8", so the stored type is checked too and only real
    // integers are taken.
    const bool integral = value.userType() == QMetaType::Int || value.userType() == QMetaType::UInt ||
                          value.userType() == QMetaType::LongLong || value.userType() == QMetaType::ULongLong;
    if (!integral || !number)
        return QStringLiteral("ErrorFilterKey holds a %1, not QCanBusFrame::FrameErrors")
            .arg(QString::fromLatin1(value.typeName()));
    *errors = QCanBusFrame::FrameErrors(int(bits)) & QCanBusFrame::AnyError;
    return QString();
}

QString tamberErrorClasses(const QCanBusFrame& frame) {
    if (frame.frameType() != QCanBusFrame::ErrorFrame) return QString();
    QStringList names;
    // Names come out in table order, whatever the number of bits set: missing acknowledgment
    // together with bus off gives "no acknowledge, bus off".
    for (const auto& entry : errorNames) {
        if (frame.error() & entry.error) names.append(QString::fromLatin1(entry.name));
    }
    return names.join(QLatin1String(", "));
}
