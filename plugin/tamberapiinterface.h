// The registry of adapters behind the interface names "canfd<n>", and the
// enumeration that fills it. Used from the application's thread only.
#ifndef TAMBERAPIINTERFACE_H
#define TAMBERAPIINTERFACE_H

#include <QtCore/qlist.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>

#include "tamber.h"

// One adapter, known by its path: the record of its latest listing and the
// name it was listed under. Entries live as long as the library.
class TamberApiInterface : public QObject {
  public:
    TamberApiInterface(tamber_device* handle, const QString& name);
    ~TamberApiInterface() override;

    tamber_device* handle() const;
    QString name() const;

    // Takes a newer record and name; the record held so far is released.
    void replaceDevice(tamber_device* handle, const QString& name);

    // The enumeration run that last listed this entry (runs count from 1).
    quint64 listedInRun() const;
    void setListedInRun(quint64 run);

    // A connected device holds the record: nobody else opens, replaces or
    // releases it until the hold is given back.
    bool tryClaim();
    void unclaim();
    bool isClaimed() const;

  private:
    Q_DISABLE_COPY(TamberApiInterface)

    tamber_device* m_handle = nullptr;
    QString m_name;
    quint64 m_listedInRun = 0;
    bool m_claimed = false;
};

// In the order adapters were first seen; entries are never removed.
extern QList<TamberApiInterface*> interfaceRegistry;

TamberApiInterface* findInterfaceByPath(const tamber_device* device);

// The entry the latest enumeration listed under `name`, or null. Entries it
// did not list (an adapter unplugged or in use) keep their record and the
// name they were last listed under, but no longer answer to it: that name
// may belong to another adapter now.
TamberApiInterface* findInterfaceByName(const QString& name);

// The description of the interface `name` ("canfd<n>"), as the enumeration
// lists it: serial number <n>, channel 0, CAN FD capable.
QCanBusDeviceInfo interfaceDeviceInfo(const QString& name);

// Scans, brings the registry up to date and describes the available adapters
// in scan order. Failures only shorten the list.
QList<QCanBusDeviceInfo> enumerateDevices();

#endif  // TAMBERAPIINTERFACE_H
