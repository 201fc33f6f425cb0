#include "tamberapidevice.h"

#include <QtCore/qdebug.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>

#include "tamberadapterwatch.h"
#include "tamberapiinterface.h"
#include "tamberapilistener.h"
#include "tamberfailurereason.h"
#include "tamberframeconversion.h"
#include "tamberhostclock.h"
#include "tamberlogging.h"

namespace {

constexpr uint8_t channel = 0;
// The receive loop's longest wait. A stop interrupts the wait at once
// (tamber_frame_read_interrupt), so this bounds nothing a user sees; it is
// only how often an idle device's thread wakes to look: every 10 ms cost an
// idle application 1.5% of a core for two devices, this a hundredth of it.
constexpr uint32_t readTimeoutMs = 1000;
// Reads collected into one hand-over: every slot's, so that a busy bus
// still hands its frames over, and the loop sees its flag, regularly.
constexpr unsigned readsPerBatch = TAMBER_RX_SLOTS;

}  // namespace

TamberApiDevice::TamberApiDevice(const QString& name) : interfaceName(name) {
    qCDebug(tamberCanBus) << "New Norvane VELOBUS Device is created:" << name;
    apiInterface = findInterfaceByName(name);
}

TamberApiDevice::~TamberApiDevice() {
    qCDebug(tamberCanBus) << "Norvane VELOBUS Device is destoyed.";
    // Applications may delete a connected device: its thread must not
    // outlive it, and the adapter must not stay open.
    if (listener != nullptr) close();
}

bool TamberApiDevice::open() {
    // Qt's convention: the error interface tells of the latest operation.
    clearError();
    setState(QCanBusDevice::ConnectingState);
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::open";

    const Settings settings = readSettings();
    QString refusal = settingsRefusal(settings);
    if (refusal.isEmpty() && apiInterface == nullptr)
        refusal = QStringLiteral("no adapter is listed under this name");
    // A second device of the same name shares the record: opening it again
    // would tear down the connection that holds it.
    if (refusal.isEmpty() && !apiInterface->tryClaim())
        refusal = QStringLiteral("adapter in use (another device of this name holds it)");
    if (!refusal.isEmpty()) return failConnect(refusal);

    listener = new TamberApiListener(this, interfaceName);
    tamber_device* record = apiInterface->handle();
    if (!tamber_dev_open(record)) {
        delete listener;
        listener = nullptr;
        apiInterface->unclaim();
        return failConnect(tamberFailureReason(tamber_dev_last_error(record)));
    }

    // The loop drops echoes: each would wake its thread for nothing.
    tamber_dev_set_echo_wake(record, 0);

    // Each reason is read before close, whose own calls overwrite it.
    const bool fd = settings.modeFlags & TAMBER_MODE_FD;
    if (!setBitTiming(record, settings)) {
        return failConnect(tamberTimingFailureReason(tamber_dev_last_error(record), settings.bitRate,
                                                     fd ? settings.dataBitRate : 0));
    }
    logTiming(record, TAMBER_PHASE_NOMINAL, settings.bitRate);
    if (fd) logTiming(record, TAMBER_PHASE_DATA, settings.dataBitRate);
    readTimeBase(record);
    if (!tamber_channel_start(record, channel, settings.modeFlags))
        return failConnect(tamberFailureReason(tamber_dev_last_error(record)));
    connectedWithFd = fd;

    // Queued to this thread, where the record is released after the loop
    // ended by itself; news from earlier connections are told apart.
    const quint64 current = ++connection;
    QObject::connect(
        listener, &TamberApiListener::adapterGone, this, [this, current] { adapterGone(current); },
        Qt::QueuedConnection);
    listener->startThread();
    setState(QCanBusDevice::ConnectedState);
    return true;
}

void TamberApiDevice::close() {
    setState(QCanBusDevice::ClosingState);
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::close";

    // Without the record in hand (a connect that was refused) there is
    // nothing of this device's to stop or close.
    if (listener == nullptr) {
        setState(QCanBusDevice::UnconnectedState);
        return;
    }
    tamber_device* record = apiInterface->handle();
    tamber_channel_stop(record, channel);
    listener->stopThread();
    delete listener;
    listener = nullptr;
    setState(QCanBusDevice::UnconnectedState);
    tamber_dev_close(record);
    apiInterface->unclaim();
}

bool TamberApiDevice::writeFrame(const QCanBusFrame& frame) {
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::writeFrame";
    clearError();

    tamber_frame record;
    switch (buildTamberFrame(frame, &record)) {
        case TamberFrameBuild::Ready:
            break;
        case TamberFrameBuild::Dropped:
            qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::writeFrame -> unknown or error frame.";
            return true;
        case TamberFrameBuild::TooLong:
            return failWrite(
                QStringLiteral("a payload of %1 bytes does not fit in a CAN FD frame (64 at most)")
                    .arg(frame.payload().size()));
    }
    // Only the device that holds the adapter sends on it.
    if (listener == nullptr) return failWrite(QStringLiteral("the device is not connected"));
    // A channel started without CAN FD would put the frame on the bus all
    // the same, where classic nodes take it for an error.
    if (frame.hasFlexibleDataRateFormat() && !connectedWithFd)
        return failWrite(QStringLiteral("CAN FD frame on a channel without CAN FD"));
    tamber_device* handle = apiInterface->handle();
    if (!tamber_frame_send(handle, channel, &record))
        return failWrite(tamberFailureReason(tamber_dev_last_error(handle)));
    return true;
}

QString TamberApiDevice::interpretErrorFrame(const QCanBusFrame& frame) {
    Q_UNUSED(frame)
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::interpretErrorFrame";
    return QString();
}

QCanBusDeviceInfo TamberApiDevice::deviceInfo() const { return interfaceDeviceInfo(interfaceName); }

void TamberApiDevice::interruptRead() { tamber_frame_read_interrupt(apiInterface->handle()); }

void TamberApiDevice::readLoop() {
    tamber_device* record = apiInterface->handle();
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    QVector<QCanBusFrame> batch;
    batch.reserve(int(readsPerBatch * TAMBER_RX_MAX_FRAMES));
    TamberAdapterWatch watch;

    while (listener->isRunning()) {
        // One wait of up to the limit, then only what has completed already.
        uint32_t timeoutMs = readTimeoutMs;
        for (unsigned reads = 0; reads < readsPerBatch; ++reads) {
            uint8_t count = 0;
            const bool result = tamber_frame_read_many(record, frames, &count, timeoutMs);
            if (count == 0) {
                if (watch.goneAfterEmptyRead(result, tamber_dev_last_error(record))) {
                    listener->setAdapterGone();
                    return;
                }
                break;
            }
            watch.delivered();
            appendReceived(frames, count, batch);
            timeoutMs = 0;
        }
        if (!batch.isEmpty()) {
            enqueueReceivedFrames(batch);
            batch.clear();  // keeps its storage
        }
    }
}

void TamberApiDevice::appendReceived(tamber_frame* records, uint8_t count,
                                     QVector<QCanBusFrame>& batch) const {
    const quint64 hostElapsedUs =
        hasHostBase ? quint64(qMax<qint64>(0, tamberHostClockUs() - startHostUs)) : 0;
    for (uint8_t i = 0; i < count && i < TAMBER_RX_MAX_FRAMES; ++i) {
        if (tamber_frame_type(&records[i]) != TAMBER_FRAMETYPE_RECEIVE) continue;
        const QCanBusFrame::TimeStamp timeStamp =
            elapsedTimeStamp(tamber_frame_timestamp_us(&records[i]), startTimestampUs, hostElapsedUs);
        batch.append(convertReceivedFrame(&records[i], timeStamp));
    }
}

void TamberApiDevice::adapterGone(quint64 ended) {
    // A disconnect, and perhaps a new connect, may have come first.
    if (ended != connection || listener == nullptr || state() != QCanBusDevice::ConnectedState) return;
    setError(interfaceName + QStringLiteral(": the adapter is gone"), QCanBusDevice::ConnectionError);
    // The listener has ended; the record is released here, on the
    // application's thread, exactly as a disconnect releases it.
    disconnectDevice();
}

TamberApiDevice::Settings TamberApiDevice::readSettings() const {
    Settings settings;
    const auto keys = configurationKeys();
    for (const auto key : keys) {
        const QVariant value = configurationParameter(key);
        switch (key) {
            case QCanBusDevice::BitRateKey:
                settings.bitRate = value.toInt();
                break;
            case QCanBusDevice::DataBitRateKey:
                settings.dataBitRate = value.toInt();
                break;
            case QCanBusDevice::CanFdKey:
                if (value.toBool()) settings.modeFlags |= TAMBER_MODE_FD;
                break;
            case QCanBusDevice::LoopbackKey:
                if (value.toBool()) settings.modeFlags |= TAMBER_MODE_LOOP_BACK;
                break;
            default:
                break;
        }
    }
    return settings;
}

QString TamberApiDevice::settingsRefusal(const Settings& settings) {
    // A bitrate that was never set reaches here as 0; the timing search
    // divides by it.
    if (settings.bitRate == 0) return QStringLiteral("no bitrate set");
    if ((settings.modeFlags & TAMBER_MODE_FD) && settings.dataBitRate == 0)
        return QStringLiteral("no data bitrate set for CAN FD");
    return QString();
}

bool TamberApiDevice::failConnect(const QString& reason) {
    const QString text = interfaceName + QStringLiteral(": ") + reason;
    qCWarning(tamberCanBus, "%s", qUtf8Printable(text));
    // The application learns why before the state falls back.
    setError(text, QCanBusDevice::ConnectionError);
    // Holding the record (open, perhaps with its timing sent), close undoes
    // it all; otherwise there is nothing of this device's to undo.
    if (listener != nullptr)
        close();
    else
        setState(QCanBusDevice::UnconnectedState);
    return false;
}

bool TamberApiDevice::failWrite(const QString& reason) {
    setError(interfaceName + QStringLiteral(": ") + reason, QCanBusDevice::WriteError);
    return false;
}

void TamberApiDevice::logTiming(const tamber_device* record, tamber_phase phase, int bitRate) const {
    tamber_timing_report report{};
    // The same search the timing call just ran on the same record.
    if (!tamber_phase_timing(record, phase, uint32_t(bitRate), &report)) return;
    char line[160];
    tamber_describe_timing(line, sizeof line, phase, uint32_t(bitRate), &report);
    qCDebug(tamberCanBus, "%s: %s", qUtf8Printable(interfaceName), line);
}

bool TamberApiDevice::setBitTiming(tamber_device* record, const Settings& settings) {
    if (settings.modeFlags & TAMBER_MODE_FD)
        return tamber_channel_auto_set_fd_bitrate(record, channel, uint32_t(settings.bitRate),
                                                  uint32_t(settings.dataBitRate));
    return tamber_channel_auto_set_bitrate(record, channel, uint32_t(settings.bitRate));
}

void TamberApiDevice::readTimeBase(tamber_device* record) {
    uint32_t now = 0;
    if (!tamber_dev_get_timestamp_us(record, &now))
        return;  // frames keep counting from the previous connect's base
    startTimestampUs = now;
    startHostUs = tamberHostClockUs();
    hasHostBase = true;
}
