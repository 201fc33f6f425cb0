// What differs between the plug-in's Qt 5.15 and Qt 6 builds, beside the
// factory declaration in main.cpp: the classes and their tests use these
// names and stay the same for both.
#ifndef TAMBERQTCOMPAT_H
#define TAMBERQTCOMPAT_H

#include <QtCore/qglobal.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>
#include <QtSerialBus/qcanbusfactory.h>

#if QT_VERSION_MAJOR >= 6
// Qt 6 folded QCanBusFactoryV2 back into QCanBusFactory.
using TamberCanBusFactory = QCanBusFactory;
#define TAMBER_CANBUS_FACTORY_NAME "QCanBusFactory"
// Qt 6.2 made QCanBusDevice::deviceInfo a virtual; Qt 5 has none.
#define TAMBER_OVERRIDE_SINCE_QT6 override
// The key of QCanBusDevice::setConfigurationParameter, an int in Qt 5.
using TamberConfigurationKey = QCanBusDevice::ConfigurationKey;
#else
using TamberConfigurationKey = int;
using TamberCanBusFactory = QCanBusFactoryV2;
#define TAMBER_CANBUS_FACTORY_NAME "QCanBusFactoryV2"
#define TAMBER_OVERRIDE_SINCE_QT6
#endif

// createDeviceInfo is protected, for QCanBusDevice's own family; the
// enumeration is not a device, so it borrows the function through this
// never-built subclass. Qt 6's records also carry the plug-in's key and an
// alias, which stays empty.
struct TamberDeviceInfo : QCanBusDevice {
    static QCanBusDeviceInfo create(const QString& plugin, const QString& name, const QString& serialNumber,
                                    const QString& description, int channel, bool isVirtual,
                                    bool isFlexibleDataRateCapable) {
#if QT_VERSION_MAJOR >= 6
        return createDeviceInfo(plugin, name, serialNumber, description, QString(), channel, isVirtual,
                                isFlexibleDataRateCapable);
#else
        Q_UNUSED(plugin)
        return createDeviceInfo(name, serialNumber, description, channel, isVirtual,
                                isFlexibleDataRateCapable);
#endif
    }
};

#endif  // TAMBERQTCOMPAT_H
