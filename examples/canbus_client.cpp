// The whole job through the public QCanBus interface alone: list the
// adapters of the plug-in, connect two of them on one bus at 500 kbit/s with
// CAN FD at 2 Mbit/s, send classic, remote, extended and 64-byte CAN FD
// frames from one and show what the other receives, then the same in
// loop-back on one adapter, and disconnect.
//
// Run with QT_PLUGIN_PATH=<build>/plugins. Every wait is bounded; any
// failure ends the program with a message and exit code 1.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTextStream>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <memory>

namespace {

// Passed both to the plug-in lookup and to createDevice, so the adapters listed and those
// connected come from the same plug-in.
const QString pluginKey = QStringLiteral("zizaridaveraruZI");
constexpr int bitRate = 500000;
constexpr int dataBitRate = 2000000;
// Bounds one whole receive() call, not the gap between two frames.
constexpr int receiveLimitMs = 5000;

// QTextStream buffers its output; ending a line with Qt::endl flushes it, so progress is visible
// before a later step waits or fails.
QTextStream out(stdout);
QTextStream err(stderr);

using Device = std::unique_ptr<QCanBusDevice>;

// Returns false in every case, so that a bool function can report and leave in one statement:
// return fail(...).
bool fail(const QString& message) {
    err << "canbus_client: " << message << Qt::endl;
    return false;
}

// The list serves twice in exchange(): it is what goes out and what receive() compares against, in
// this order.
QVector<QCanBusFrame> framesToSend() {
    QCanBusFrame classic(0x123, QByteArray::fromHex("DEADBEEF"));
    // Built from a frame type rather than an identifier and data, so the identifier is set
    // separately and the payload stays empty.
    QCanBusFrame remote(QCanBusFrame::RemoteRequestFrame);
    remote.setFrameId(0x124);
    QCanBusFrame extended(0x1ABCDE0, QByteArray::fromHex("0102030405060708"));
    // 0x1ABCDE0 is above 0x7FF, the largest 11-bit identifier, so this frame needs the 29-bit
    // format.
    extended.setExtendedFrameFormat(true);
    QByteArray payload;
    // Each byte holds its own index, 0 to 63, so a shifted or truncated payload fails the
    // comparison in receive().
    for (int i = 0; i < 64; ++i) payload.append(char(i));
    QCanBusFrame fd(0x125, payload);
    // A classic frame carries at most 8 bytes; 64 need the CAN FD format. The bit-rate switch then
    // sends the data phase at the faster data bit rate.
    fd.setFlexibleDataRateFormat(true);
    fd.setBitrateSwitch(true);
    return {classic, remote, extended, fd};
}

QString describe(const QCanBusFrame& frame) {
    const QCanBusFrame::TimeStamp stamp = frame.timeStamp();
    // The remote type is tested first; only the other frames are told apart by their CAN FD flag.
    QString kind = frame.frameType() == QCanBusFrame::RemoteRequestFrame ? QStringLiteral("remote")
                   : frame.hasFlexibleDataRateFormat()                   ? QStringLiteral("CAN FD")
                                                                         : QStringLiteral("classic");
    // The identifier format is independent of the kind, so it is appended: the third frame sent
    // reads "classic, extended".
    if (frame.hasExtendedFrameFormat()) kind += QStringLiteral(", extended");
    // Microseconds are padded with zeros to six digits: 1 s and 42 us print as 1.000042, where an
    // unpadded 1.42 would read as 420 ms.
    return QStringLiteral("%1.%2 s  %3  (%4)")
        .arg(stamp.seconds())
        .arg(stamp.microSeconds(), 6, 10, QLatin1Char('0'))
        .arg(frame.toString().trimmed())
        .arg(kind);
}

// Returns a connected device, or null once the reason has been printed; callers only test for
// null.
Device connectDevice(const QString& name, bool loopback) {
    QString error;
    Device device(QCanBus::instance()->createDevice(pluginKey, name, &error));
    if (device == nullptr) {
        fail(QStringLiteral("cannot create device %1: %2").arg(name, error.isEmpty() ? "not listed" : error));
        return nullptr;
    }
    // The parameters are set before connectDevice(), so that the connection is opened with them.
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, bitRate);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, dataBitRate);
    device->setConfigurationParameter(QCanBusDevice::LoopbackKey, loopback);
    // connectDevice() may return true while a device is still connecting, so the state is checked
    // as well before any frame is written.
    if (!device->connectDevice() || device->state() != QCanBusDevice::ConnectedState) {
        fail(QStringLiteral("cannot connect %1 at %2 bit/s, CAN FD data %3 bit/s%4: %5")
                 .arg(name)
                 .arg(bitRate)
                 .arg(dataBitRate)
                 .arg(loopback ? QStringLiteral(", loop-back") : QString(), device->errorString()));
        return nullptr;
    }
    out << "connected " << name << " at " << bitRate << " bit/s, CAN FD data " << dataBitRate << " bit/s"
        << (loopback ? ", loop-back" : "") << Qt::endl;
    return device;
}

bool send(QCanBusDevice* device, const QString& name, const QVector<QCanBusFrame>& frames) {
    for (const QCanBusFrame& frame : frames) {
        // Success here means the device accepted the frame, not that it arrived; receive()
        // establishes that. The first refusal ends the sending.
        if (!device->writeFrame(frame))
            return fail(QStringLiteral("%1 could not send %2: %3")
                            .arg(name, frame.toString().trimmed(), device->errorString()));
        out << "  " << name << " sent      " << frame.toString().trimmed() << Qt::endl;
    }
    return true;
}

// Waits, within the limit, for as many frames as were sent, and checks them.
bool receive(QCanBusDevice* device, const QString& name, const QVector<QCanBusFrame>& sent) {
    QVector<QCanBusFrame> received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < sent.size() && timer.elapsed() < receiveLimitMs) {
        // No event loop runs in this program, so pending Qt events are handled here, between
        // reads.
        QCoreApplication::processEvents();
        received += device->readAllFrames();
        // Pauses only while frames are missing, so the wait ends without a further delay once the
        // last one is in.
        if (received.size() < sent.size()) QThread::msleep(1);
    }
    // Printed before the checks, so a failed run still shows what did arrive.
    for (const QCanBusFrame& frame : received)
        out << "  " << name << " received  " << describe(frame) << Qt::endl;
    // Unequal rather than fewer: the last read may bring more frames than were sent, and that
    // fails too.
    if (received.size() != sent.size())
        return fail(QStringLiteral("%1 received %2 of %3 frames within %4 ms")
                        .arg(name)
                        .arg(received.size())
                        .arg(sent.size())
                        .arg(receiveLimitMs));
    // Frames are paired by position, so a change of order fails even when every frame arrived. The
    // sizes are equal by now, which keeps received[i] in range.
    for (int i = 0; i < sent.size(); ++i) {
        const QCanBusFrame& a = sent[i];
        const QCanBusFrame& b = received[i];
        if (a.frameId() != b.frameId() || a.frameType() != b.frameType() || a.payload() != b.payload() ||
            a.hasExtendedFrameFormat() != b.hasExtendedFrameFormat())
            return fail(QStringLiteral("%1 received %2 where %3 was sent")
                            .arg(name, b.toString().trimmed(), a.toString().trimmed()));
    }
    return true;
}

bool listDevices() {
    // Checked before asking for devices, so that a wrong plug-in path gets its own message instead
    // of an empty list.
    if (!QCanBus::instance()->plugins().contains(pluginKey))
        return fail(QStringLiteral("no CAN bus plug-in with key %1; set QT_PLUGIN_PATH to <build>/plugins")
                        .arg(pluginKey));
    QString error;
    const QList<QCanBusDeviceInfo> devices = QCanBus::instance()->availableDevices(pluginKey, &error);
    out << "devices of " << pluginKey << ":" << Qt::endl;
    for (const QCanBusDeviceInfo& info : devices)
        out << "  " << info.name() << "  serial " << info.serialNumber() << "  " << info.description()
            << (info.hasFlexibleDataRate() ? "  CAN FD" : "") << Qt::endl;
    QStringList names;
    for (const QCanBusDeviceInfo& info : devices) names.append(info.name());
    // main() uses exactly these two names; further adapters are listed but not needed.
    if (!names.contains(QStringLiteral("canfd0")) || !names.contains(QStringLiteral("canfd1")))
        return fail(QStringLiteral("canfd0 and canfd1 are needed, found: %1%2")
                        .arg(names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")))
                        .arg(error.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(error)));
    return true;
}

// Sends the frames on `from` and checks that `to` receives them; in
// loop-back `to` is `from` itself.
bool exchange(const QString& from, const QString& to, bool loopback) {
    out << Qt::endl << from << (loopback ? QStringLiteral(" in loop-back:") : " -> " + to + ":") << Qt::endl;
    Device sender = connectDevice(from, loopback);
    if (sender == nullptr) return false;
    // Stays null in loop-back, where the sender also receives; the later null tests rely on this.
    Device other;
    if (to != from) {
        other = connectDevice(to, loopback);
        if (other == nullptr) return false;
    }
    QCanBusDevice* receiver = other != nullptr ? other.get() : sender.get();
    const QVector<QCanBusFrame> frames = framesToSend();
    // On failure both devices are destroyed by their unique_ptr on return; the explicit
    // disconnects belong to the successful path.
    if (!send(sender.get(), from, frames) || !receive(receiver, to, frames)) return false;
    if (other != nullptr) other->disconnectDevice();
    sender->disconnectDevice();
    out << "disconnected " << from << (other != nullptr ? " and " + to : QString()) << Qt::endl;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Must exist before plug-ins are loaded and events processed.
    QCoreApplication app(argc, argv);
    const QString canfd0 = QStringLiteral("canfd0");
    const QString canfd1 = QStringLiteral("canfd1");
    // Stops at the first failure. The first exchange has released canfd0 by the time the second
    // connects it again.
    if (!listDevices() || !exchange(canfd0, canfd1, false) || !exchange(canfd0, canfd0, true)) return 1;
    out << Qt::endl << "done" << Qt::endl;
    return 0;
}
