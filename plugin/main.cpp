// The plug-in object Qt's loader asks for: the CAN bus factory of key
// "zizaridaveraruZI". moc's export of the entry points keeps the object
// through a QPointer, so a deleted object is made anew on the next call.
#include <QtCore/qobject.h>
#include <QtCore/qstringlist.h>

#include "tamberapidevice.h"
#include "tamberapiinterface.h"
#include "tamberlogging.h"
#include "tamberqtcompat.h"

// moc answers qt_metacast with the names of the bases and interfaces as
// written here, so the alias of tamberqtcompat.h cannot stand in for them.
#if QT_VERSION_MAJOR >= 6
class TamberCanBusPlugin : public QObject, public QCanBusFactory {
    Q_OBJECT
    Q_INTERFACES(QCanBusFactory)
#else
class TamberCanBusPlugin : public QObject, public QCanBusFactoryV2 {
    Q_OBJECT
    Q_INTERFACES(QCanBusFactoryV2)
#endif
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "plugin.json")

  public:
    QList<QCanBusDeviceInfo> availableDevices(QString* errorMessage) const override {
        Q_UNUSED(errorMessage)
        return enumerateDevices();
    }

    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override {
        const QList<QCanBusDeviceInfo> devices = enumerateDevices();
        QStringList listed;
        for (const QCanBusDeviceInfo& info : devices) {
            if (info.name() == interfaceName) return new TamberApiDevice(interfaceName);
            listed.append(info.name());
        }
        const QString reason = QStringLiteral("%1: no available adapter has this name (listed: %2)")
                                   .arg(interfaceName, listed.isEmpty() ? QStringLiteral("none")
                                                                        : listed.join(QLatin1String(", ")));
        qCWarning(tamberCanBus, "%s", qUtf8Printable(reason));
        // QCanBus passes it on to the application's own errorMessage.
        if (errorMessage != nullptr) *errorMessage = reason;
        return nullptr;
    }
};

#include "main.moc"
