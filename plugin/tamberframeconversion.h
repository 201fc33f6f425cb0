// Between QCanBusFrame and the adapter's frame record, and the time stamps of
// received frames. Pure functions: no I/O, no state.
#ifndef TAMBERFRAMECONVERSION_H
#define TAMBERFRAMECONVERSION_H

#include <QtCore/qglobal.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusframe.h>

#include "tamber.h"

enum class TamberFrameBuild {
    Ready,    // the record holds the frame and can be sent
    Dropped,  // a frame type that is never sent (invalid, unknown)
    TooLong   // a payload beyond the record's 64 data bytes
};

// Fills `record` (cleared first) from `frame`.
TamberFrameBuild buildTamberFrame(const QCanBusFrame& frame, tamber_frame* record);

// Why a frame of a type that is sent cannot go out as it stands (the cases
// where QCanBusFrame::isValid() is false); an empty text when it can. Such a
// frame would reach the bus altered: longer, or with another identifier.
QString invalidFrameReason(const QCanBusFrame& frame);

// A record of the adapter's as a QCanBusFrame: a received frame, an error
// record as an ErrorFrame whose identifier bits carry its error classes (in
// the layout of QCanBusFrame::FrameError), an echo as a local echo.
QCanBusFrame convertRecord(tamber_frame* record, const QCanBusFrame::TimeStamp& timeStamp);

// A received record as a QCanBusFrame; `record` is only read.
QCanBusFrame convertReceivedFrame(tamber_frame* record, const QCanBusFrame::TimeStamp& timeStamp);

// Time since the connect of a frame counted `frameUs` by the adapter whose
// counter read `startUs` at the connect. The 32-bit counter wraps every
// 71.6 minutes; `hostElapsedUs`, read from a steady clock started at the
// same connect, tells how many whole wraps have passed, so time stamps keep
// growing. A frame counted before the connect gives the unsigned difference.
QCanBusFrame::TimeStamp elapsedTimeStamp(quint32 frameUs, quint32 startUs, quint64 hostElapsedUs);

#endif  // TAMBERFRAMECONVERSION_H
