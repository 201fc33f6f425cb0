// What a device lets through of the frames it receives and of its own local
// echoes: QCanBusDevice's RawFilterKey and ErrorFilterKey, as Qt means them.
// Pure functions and a plain value; the device keeps one on its own thread.
#ifndef TAMBERFRAMEFILTER_H
#define TAMBERFRAMEFILTER_H

#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

struct TamberFrameFilter {
    // Data and remote frames pass when any of these matches; an empty list
    // passes them all.
    QList<QCanBusDevice::Filter> raw;
    // Error frames pass when they carry any of these classes; the raw
    // filters do not judge them, as on socketcan.
    QCanBusFrame::FrameErrors errors = QCanBusFrame::NoError;

    bool passes(const QCanBusFrame& frame) const;
};

// The value of RawFilterKey as filters, into *filters: an empty text when Qt
// can mean it (an invalid QVariant is no filter), else why not.
QString tamberRawFilters(const QVariant& value, QList<QCanBusDevice::Filter>* filters);

// The value of ErrorFilterKey as error classes, into *errors: an empty text
// when Qt can mean it (an invalid QVariant is none), else why not.
QString tamberErrorFilter(const QVariant& value, QCanBusFrame::FrameErrors* errors);

// The error classes an error frame carries, named, one after the other; an
// empty text for any other frame.
QString tamberErrorClasses(const QCanBusFrame& frame);

#endif  // TAMBERFRAMEFILTER_H
