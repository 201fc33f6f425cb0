#include "tamberapidevice.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qdebug.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>

#include <algorithm>
#include <chrono>

#include "tamberadapterwatch.h"
#include "tamberapiinterface.h"
#include "tamberapilistener.h"
#include "tamberapiwriter.h"
#include "tamberfailurereason.h"
#include "tamberframeconversion.h"
#include "tamberhostclock.h"
#include "tamberlogging.h"
#include "tamberpostedcall.h"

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
// What Qt's socketcan back end sets in its constructor, and the Python
// interface's default too: Qt's CAN example connects with its defaults.
constexpr int defaultBitRate = 500000;

QMetaMethod framesWrittenSignal() {
    static const QMetaMethod signal = QMetaMethod::fromSignal(&QCanBusDevice::framesWritten);
    return signal;
}

}  // namespace

TamberApiDevice::TamberApiDevice(const QString& name) : interfaceName(name) {
    qCDebug(tamberCanBus) << "New Norvane VELOBUS Device is created:" << name;
    apiInterface = findInterfaceByName(name);
    // The base's own store: the default is no change a debug line tells of.
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::BitRateKey, defaultBitRate);
    echoWatch.setSingleShot(true);
    QObject::connect(&echoWatch, &QTimer::timeout, this, [this] { echoWatchExpired(); });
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

    // Echoes wake the loop only while someone waits for them (updateEchoWake).
    echoWake = false;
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
    connectedBitRate = settings.bitRate;
    gone = false;
    confirmed = 0;
    roomAsked = false;

    // Queued to this thread, where the record is released after the loop
    // ended by itself; news from earlier connections are told apart.
    const quint64 current = ++connection;
    QObject::connect(
        listener, &TamberApiListener::adapterGone, this, [this, current] { adapterGone(current); },
        Qt::QueuedConnection);
    writer = new TamberApiWriter(
        record, interfaceName,
        [this, current] {
            callOnDeviceThread([this, current] {
                if (current != connection) return;
                roomAsked = false;
                feedWriter();
            });
        },
        [this, current] { callOnDeviceThread([this, current] { writerFailed(current); }); });
    writer->start();
    updateEchoWake();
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
    uint64_t lost = 0;
    // Everything accepted goes out, and its echo is awaited, for as long as
    // the bus needs to carry it; a gone adapter carries nothing. The echoes
    // must wake the loop now, and those that came quietly are collected.
    if (writer != nullptr && !gone && unconfirmed() > 0) {
        draining = true;
        updateEchoWake();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(drainBoundMs(unconfirmed()));
        while (hasOutgoingFrames() && writer->waitForRoom(deadline)) feedWriter();
        writer->drain(deadline);
        lost = unconfirmed();
        draining = false;
    }
    echoWatch.stop();
    // The stop also ends a send that the bus holds back.
    tamber_channel_stop(record, channel);
    listener->stopThread();
    // The last frames and echoes the loop handed over, while the counts
    // are still there.
    deliver();
    delete writer;
    writer = nullptr;
    delete listener;
    listener = nullptr;
    tamber_dev_close(record);
    apiInterface->unclaim();
    while (hasOutgoingFrames()) dequeueOutgoingFrame();
    // A gone adapter's ConnectionError says already that nothing more went out.
    if (lost > 0) {
        reportWriteError(
            QStringLiteral("%1 of the frames written were not confirmed on the bus before the disconnect")
                .arg(lost));
    }
    // Last, once all is released: a slot of this signal may connect again.
    setState(QCanBusDevice::UnconnectedState);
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
    if (writer == nullptr || state() != QCanBusDevice::ConnectedState)
        return failWrite(QStringLiteral("the device is not connected"));
    // A channel started without CAN FD would put the frame on the bus all
    // the same, where classic nodes take it for an error.
    if (frame.hasFlexibleDataRateFormat() && !connectedWithFd)
        return failWrite(QStringLiteral("CAN FD frame on a channel without CAN FD"));
    const QString invalid = invalidFrameReason(frame);
    if (!invalid.isEmpty()) return failWrite(invalid);

    updateEchoWake();
    if (!hasOutgoingFrames()) {
        // Nothing waits ahead of it: no thread hop, and no wait for the bus,
        // whose queue holds few of ours.
        bool sent = false;
        if (writer->sendNow(&record, &sent)) {
            // The send's one failure code: the record's last_error may hold
            // the receive thread's outcome by now.
            if (!sent) return failWrite(tamberFailureReason(TAMBER_ERR_SEND_FRAME));
        } else if (writer->push(&record, 1) == 0) {
            enqueueOutgoingFrame(frame);
            feedWriter();
        }
    } else {
        enqueueOutgoingFrame(frame);
        // A full writer hands over more once it has room, on its own.
        if (!roomAsked) feedWriter();
    }
    armEchoWatch();
    return true;
}

bool TamberApiDevice::waitForFramesWritten(int msecs) {
    // QCanBusDevice's own loop, waiting for the frames not yet on the bus
    // rather than for those not yet handed to the adapter.
    if (state() != QCanBusDevice::ConnectedState || waitingForWritten) return false;
    // Echoes the receive thread has counted while their hand-over still
    // waits in the queue are frames written all the same: they are told of
    // here, so that a wait that ends true has emitted framesWritten for
    // every frame it covers, however soon the bus carried them.
    const uint64_t confirmedBefore = confirmed;
    if (reportCounted()) return confirmed > confirmedBefore;
    waitingForWritten = true;
    updateEchoWake();
    enum { written, failed, timedOut };
    QEventLoop loop;
    const QMetaObject::Connection onWritten =
        QObject::connect(this, &QCanBusDevice::framesWritten, &loop, [&loop] { loop.exit(written); });
    const QMetaObject::Connection onError =
        QObject::connect(this, &QCanBusDevice::errorOccurred, &loop, [&loop] { loop.exit(failed); });
    if (msecs >= 0) QTimer::singleShot(msecs, &loop, [&loop] { loop.exit(timedOut); });
    int result = written;
    while (state() == QCanBusDevice::ConnectedState && !reportCounted()) {
        result = loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (result != written) break;
    }
    QObject::disconnect(onWritten);
    QObject::disconnect(onError);
    waitingForWritten = false;
    updateEchoWake();
    return result == written;
}

QString TamberApiDevice::interpretErrorFrame(const QCanBusFrame& frame) {
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::interpretErrorFrame";
    return tamberErrorClasses(frame);
}

void TamberApiDevice::setConfigurationParameter(TamberConfigurationKey key, const QVariant& value) {
    QString refusal;
    // An int: user keys lie past the enumeration's values.
    switch (int(key)) {
        case QCanBusDevice::RawFilterKey: {
            QList<QCanBusDevice::Filter> raw;
            refusal = tamberRawFilters(value, &raw);
            if (refusal.isEmpty()) filter.raw = raw;
            break;
        }
        case QCanBusDevice::ErrorFilterKey: {
            QCanBusFrame::FrameErrors errors;
            refusal = tamberErrorFilter(value, &errors);
            if (refusal.isEmpty()) filter.errors = errors;
            break;
        }
        case QCanBusDevice::ReceiveOwnKey:
            receiveOwn.store(value.toBool());
            if (writer != nullptr) updateEchoWake();
            break;
        default:
            if (state() == QCanBusDevice::ConnectedState) {
                const char* name =
                    QMetaEnum::fromType<QCanBusDevice::ConfigurationKey>().valueToKey(int(key));
                qCDebug(tamberCanBus, "%s: %s takes effect at the next connect",
                        qUtf8Printable(interfaceName),
                        name != nullptr ? name : qPrintable(QStringLiteral("key %1").arg(int(key))));
            }
            break;
    }
    if (!refusal.isEmpty()) {
        setError(interfaceName + QStringLiteral(": ") + refusal, QCanBusDevice::ConfigurationError);
        return;
    }
    QCanBusDevice::setConfigurationParameter(key, value);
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
        uint64_t echoes = 0;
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
            echoes += appendReceived(frames, count, batch);
            timeoutMs = 0;
        }
        if (echoes > 0) writer->echoed(echoes);
        if (!batch.isEmpty() || echoes > 0) handOver(batch, echoes > 0);
    }
}

uint64_t TamberApiDevice::appendReceived(tamber_frame* records, uint8_t count,
                                         QVector<QCanBusFrame>& batch) const {
    const quint64 hostElapsedUs =
        hasHostBase ? quint64(qMax<qint64>(0, tamberHostClockUs() - startHostUs)) : 0;
    const bool ownFrames = receiveOwn.load(std::memory_order_relaxed);
    uint64_t echoes = 0;
    for (uint8_t i = 0; i < count && i < TAMBER_RX_MAX_FRAMES; ++i) {
        if (tamber_frame_type(&records[i]) == TAMBER_FRAMETYPE_ECHO) {
            ++echoes;
            if (!ownFrames) continue;
        }
        const QCanBusFrame::TimeStamp timeStamp =
            elapsedTimeStamp(tamber_frame_timestamp_us(&records[i]), startTimestampUs, hostElapsedUs);
        batch.append(convertRecord(&records[i], timeStamp));
    }
    return echoes;
}

void TamberApiDevice::handOver(QVector<QCanBusFrame>& batch, bool echoes) {
    bool post = false;
    {
        std::lock_guard<std::mutex> locker(inboxMutex);
        if (inbox.isEmpty())
            inbox.swap(batch);  // the emptied inbox keeps its storage for the loop
        else
            inbox += batch;
        inboxEchoes = inboxEchoes || echoes;
        // Echoes alone wake the device's thread only where someone waits
        // for them; the next batch brings their count otherwise.
        if (!inboxPosted && (!inbox.isEmpty() || echoWakeShared.load(std::memory_order_relaxed))) {
            inboxPosted = true;
            post = true;
        }
    }
    batch.clear();
    // One call for however many batches come before it runs.
    if (post) callOnDeviceThread([this] { deliver(); });
}

void TamberApiDevice::callOnDeviceThread(std::function<void()> call) {
    auto* event = new TamberPostedCall(std::move(call));
    // Qt's queue of posted events is guarded by a lock of Qt's own, which
    // tools that cannot see into Qt miss: the receive and the writer thread
    // post one at a time.
    std::lock_guard<std::mutex> lock(postMutex);
    QCoreApplication::postEvent(this, event);
}

void TamberApiDevice::customEvent(QEvent* event) {
    if (event->type() == TamberPostedCall::eventType()) {
        static_cast<TamberPostedCall*>(event)->run();
        return;
    }
    TamberApiDevices::customEvent(event);
}

void TamberApiDevice::deliver() {
    bool echoes = false;
    {
        std::lock_guard<std::mutex> locker(inboxMutex);
        spare.swap(inbox);
        inboxPosted = false;
        echoes = inboxEchoes;
        inboxEchoes = false;
    }
    int kept = 0;
    for (int i = 0; i < spare.size(); ++i) {
        if (!filter.passes(spare.at(i))) continue;
        if (kept != i) spare[kept] = spare.at(i);
        ++kept;
    }
    spare.resize(kept);
    if (!spare.isEmpty()) enqueueReceivedFrames(spare);
    spare.clear();  // keeps its storage
    if (echoes) reportWritten();
}

void TamberApiDevice::reportWritten() {
    if (writer == nullptr) return;
    // In order: the k-th echo is the k-th frame sent.
    const uint64_t total = std::min(writer->echoCount(), writer->sentCount());
    if (total <= confirmed) return;
    const qint64 more = qint64(total - confirmed);
    confirmed = total;
    armEchoWatch();
    emit framesWritten(more);
}

bool TamberApiDevice::reportCounted() {
    // Looked at before the report: every echo counted by then is in it.
    const bool allCounted = unconfirmed() == 0;
    reportWritten();
    return allCounted;
}

void TamberApiDevice::feedWriter() {
    if (writer == nullptr) return;
    while (hasOutgoingFrames()) {
        const int room = writer->room();
        if (room == 0) {
            roomAsked = writer->askRoom();
            if (roomAsked) return;
            continue;
        }
        // As many as it takes, under one hand-over.
        tamber_frame records[TamberApiWriter::capacity];
        int count = 0;
        for (; count < room && hasOutgoingFrames(); ++count) {
            buildTamberFrame(dequeueOutgoingFrame(), &records[count]);  // checked when written
        }
        writer->push(records, count);
    }
}

void TamberApiDevice::writerFailed(quint64 current) {
    if (current != connection || writer == nullptr) return;
    tamber_err error = TAMBER_ERR_OK;
    const uint64_t failures = writer->takeFailures(&error);
    if (failures == 0) return;
    QString reason = tamberFailureReason(error);
    if (failures > 1) reason += QStringLiteral(" (%1 frames not sent)").arg(failures);
    reportWriteError(reason);
}

void TamberApiDevice::connectNotify(const QMetaMethod& signal) {
    if (signal == framesWrittenSignal()) listenersChanged.store(true);
    TamberApiDevices::connectNotify(signal);
}

void TamberApiDevice::disconnectNotify(const QMetaMethod& signal) {
    // An invalid method: everything was disconnected at once.
    if (!signal.isValid() || signal == framesWrittenSignal()) listenersChanged.store(true);
    TamberApiDevices::disconnectNotify(signal);
}

void TamberApiDevice::updateEchoWake() {
    // Cleared before the look: a connect during it is looked at next time.
    if (listenersChanged.exchange(false)) writtenListened = isSignalConnected(framesWrittenSignal());
    const bool wanted = receiveOwn.load() || waitingForWritten || draining || writtenListened;
    if (wanted == echoWake || listener == nullptr) return;
    echoWake = wanted;
    echoWakeShared.store(wanted);
    tamber_dev_set_echo_wake(apiInterface->handle(), wanted ? 1 : 0);
    // Echoes that came in quietly come in now.
    if (wanted) interruptRead();
}

quint32 TamberApiDevice::drainBoundMs(uint64_t frames) const {
    return tamber_frame_drain_bound_ms(uint32_t(std::min<uint64_t>(frames, UINT32_MAX)),
                                       uint32_t(connectedBitRate), connectedWithFd ? 1 : 0);
}

uint64_t TamberApiDevice::unconfirmed() const {
    if (writer == nullptr) return 0;
    const uint64_t sent = writer->sentCount();
    return uint64_t(framesToWrite()) + uint64_t(writer->held()) + sent - std::min(sent, writer->echoCount());
}

void TamberApiDevice::armEchoWatch() {
    // Only where someone waits for the echoes: elsewhere they may come in
    // quietly, long after the bus carried the frames.
    const uint64_t waiting = echoWake ? unconfirmed() : 0;
    if (waiting == 0) {
        echoWatch.stop();
        return;
    }
    if (echoWatch.isActive() && echoWatchFrom == confirmed) return;
    echoWatchFrom = confirmed;
    echoWatch.start(int(std::min<quint32>(drainBoundMs(waiting), INT32_MAX)));
}

void TamberApiDevice::echoWatchExpired() {
    const uint64_t waiting = unconfirmed();
    if (waiting == 0 || confirmed != echoWatchFrom) {
        armEchoWatch();
        return;
    }
    reportWriteError(
        QStringLiteral("no echo from the adapter for %1 ms: %2 frames written are not confirmed on the bus")
            .arg(echoWatch.interval())
            .arg(waiting));
}

void TamberApiDevice::adapterGone(quint64 ended) {
    // A disconnect, and perhaps a new connect, may have come first.
    if (ended != connection || listener == nullptr || state() != QCanBusDevice::ConnectedState) return;
    gone = true;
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
                settings.hasBitRate = true;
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
    // The timing search divides by the bitrate: an application that took
    // the default away, or set none above 0, is told so.
    if (!settings.hasBitRate) return QStringLiteral("no bitrate set");
    if (settings.bitRate <= 0)
        return QStringLiteral("a bitrate of %1 bit/s is not above 0").arg(settings.bitRate);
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
    reportWriteError(reason);
    return false;
}

void TamberApiDevice::reportWriteError(const QString& reason) {
    setError(interfaceName + QStringLiteral(": ") + reason, QCanBusDevice::WriteError);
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
