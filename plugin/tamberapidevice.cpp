#include "tamberapidevice.h"

#include <QtCore/qdebug.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>

#include "tamberapiinterface.h"
#include "tamberapilistener.h"
#include "tamberframeconversion.h"
#include "tamberhostclock.h"
#include "tamberlogging.h"

namespace {

constexpr uint8_t channel = 0;
constexpr uint32_t readTimeoutMs = 10;

}  // namespace

TamberApiDevice::TamberApiDevice(const QString& name) {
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
    setState(QCanBusDevice::ConnectingState);
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::open";

    const Settings settings = readSettings();
    // A second device of the same name shares the record: opening it again
    // would tear down the connection that holds it.
    if (!validSettings(settings) || apiInterface == nullptr || !apiInterface->tryClaim()) {
        setState(QCanBusDevice::UnconnectedState);
        return false;
    }

    listener = new TamberApiListener(this);
    tamber_device* record = apiInterface->handle();
    if (!tamber_dev_open(record)) {
        delete listener;
        listener = nullptr;
        apiInterface->unclaim();
        setState(QCanBusDevice::UnconnectedState);
        return false;
    }

    if (!setBitTiming(record, settings)) {
        close();
        return false;
    }
    readTimeBase(record);
    if (!tamber_channel_start(record, channel, settings.modeFlags)) {
        close();
        return false;
    }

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

    tamber_frame record;
    switch (buildTamberFrame(frame, &record)) {
        case TamberFrameBuild::Ready:
            break;
        case TamberFrameBuild::Dropped:
            qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::writeFrame -> unknown or error frame.";
            return true;
        case TamberFrameBuild::TooLong:
            return false;
    }
    // Only the device that holds the adapter sends on it.
    if (listener == nullptr) return false;
    return tamber_frame_send(apiInterface->handle(), channel, &record);
}

QString TamberApiDevice::interpretErrorFrame(const QCanBusFrame& frame) {
    Q_UNUSED(frame)
    qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device::interpretErrorFrame";
    return QString();
}

void TamberApiDevice::readLoop() {
    tamber_device* record = apiInterface->handle();
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    QVector<QCanBusFrame> batch;
    batch.reserve(TAMBER_RX_MAX_FRAMES);

    while (listener->isRunning()) {
        uint8_t count = 0;
        tamber_frame_read_many(record, frames, &count, readTimeoutMs);
        if (count == 0) continue;
        const quint64 hostElapsedUs =
            hasHostBase ? quint64(qMax<qint64>(0, tamberHostClockUs() - startHostUs)) : 0;
        for (uint8_t i = 0; i < count && i < TAMBER_RX_MAX_FRAMES; ++i) {
            if (tamber_frame_type(&frames[i]) != TAMBER_FRAMETYPE_RECEIVE) continue;
            const QCanBusFrame::TimeStamp timeStamp =
                elapsedTimeStamp(tamber_frame_timestamp_us(&frames[i]), startTimestampUs, hostElapsedUs);
            batch.append(convertReceivedFrame(&frames[i], timeStamp));
        }
        enqueueReceivedFrames(batch);
        batch.clear();
    }
}

TamberApiDevice::Settings TamberApiDevice::readSettings() const {
    Settings settings;
    const QVector<int> keys = configurationKeys();
    for (int key : keys) {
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

bool TamberApiDevice::validSettings(const Settings& settings) {
    // A bitrate that was never set reaches here as 0; the timing search
    // divides by it.
    if (settings.bitRate == 0) return false;
    return !(settings.modeFlags & TAMBER_MODE_FD) || settings.dataBitRate != 0;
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
