// A Qt application on one end of a shared emulated bus: it connects one
// interface (canfd0 unless given) at 500 kbit/s (or the bitrate given)
// through QCanBus, says
// "listening on <interface>", prints every frame that arrives as
// ID#DATA, and exits 0 once the number of frames asked for has come, or
// 1 when ten seconds pass without one.
//
//   bus_listener [-i canfdN] [-n COUNT] [-b BITRATE]
//
// With TAMBER_EMU_SHARED_BUS=<name> set in this and in another process (the
// C example send_receive, a python-can script, a second application), the
// frames come from that other process.
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString interfaceName = QStringLiteral("canfd0");
    int count = 1;
    int bitRate = 500000;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("-i")) interfaceName = args[i + 1];
        if (args[i] == QLatin1String("-n")) count = args[i + 1].toInt();
        if (args[i] == QLatin1String("-b")) bitRate = args[i + 1].toInt();
    }
    QTextStream out(stdout);
    QString error;
    std::unique_ptr<QCanBusDevice> device(
        QCanBus::instance()->createDevice(QStringLiteral("zizaridaveraruZI"), interfaceName, &error));
    if (!device) {
        QTextStream(stderr) << "bus_listener: " << error << "\n";
        return 1;
    }
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, bitRate);
    if (!device->connectDevice()) {
        QTextStream(stderr) << "bus_listener: " << device->errorString() << "\n";
        return 1;
    }
    int received = 0;
    QTimer quiet;
    quiet.setSingleShot(true);
    QObject::connect(&quiet, &QTimer::timeout, &app, [&app] { app.exit(1); });
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, &app, [&] {
        for (const QCanBusFrame& frame : device->readAllFrames()) {
            out << QString::number(frame.frameId(), 16).toUpper() << '#' << frame.payload().toHex().toUpper()
                << "\n";
            ++received;
        }
        out.flush();
        if (received >= count) app.exit(0);
        quiet.start(10000);
    });
    out << "listening on " << interfaceName << "\n";
    out.flush();
    quiet.start(10000);
    const int code = app.exec();
    device->disconnectDevice();
    return code;
}
