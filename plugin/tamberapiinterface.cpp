#include "tamberapiinterface.h"

#include <QtCore/qdebug.h>

#include "tamberfailurereason.h"
#include "tamberlogging.h"
#include "tamberqtcompat.h"

QList<TamberApiInterface*> interfaceRegistry;

namespace {

const QString& namePrefix() {
    static const QString prefix = QStringLiteral("canfd");
    return prefix;
}

const QString& deviceDescription() {
    static const QString description = QStringLiteral("norvane velobusFD device");
    return description;
}

const QString& pluginKey() {
    static const QString key = QStringLiteral("zizaridaveraruZI");
    return key;
}

// Counts enumeration runs: names answer only for the latest one.
quint64 enumerationRun = 0;

// Exact comparison of two NUL-terminated 16-bit paths, bounded by the field.
bool samePath(const tamber_wchar* a, const tamber_wchar* b) {
    if (a == nullptr || b == nullptr) return false;
    for (unsigned i = 0; i < TAMBER_PATH_LENGTH; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

QString pathText(const tamber_wchar* path) {
    int length = 0;
    while (length < int{TAMBER_PATH_LENGTH} && path[length] != 0) ++length;
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(path), length);
}

// The scan keeps no reason for an adapter it found in use. One the user may
// not open is what a Linux user meets before the udev rule is installed, and
// would otherwise be left out without a word: a second trial open tells it
// from one that another program holds, and a warning names it.
void warnWhenNotPermitted(tamber_device* copy) {
    if (tamber_dev_open(copy)) {
        tamber_dev_close(copy);
        return;
    }
    const tamber_err error = tamber_dev_last_error(copy);
    if (error != TAMBER_ERR_NO_PERMISSION) return;
    const QString line =
        pathText(tamber_dev_get_path(copy)) + QStringLiteral(": ") + tamberFailureReason(error);
    qCWarning(tamberCanBus, "%s", qUtf8Printable(line));
}

// At unload the registry goes, and with it every record no connected device
// still works on; a device still connected at that point keeps its own.
struct RegistryRelease {
    ~RegistryRelease() {
        for (TamberApiInterface* entry : qAsConst(interfaceRegistry)) {
            if (!entry->isClaimed()) delete entry;
        }
        interfaceRegistry.clear();
    }
} registryRelease;

}  // namespace

TamberApiInterface::TamberApiInterface(tamber_device* handle, const QString& name)
    : m_handle(handle), m_name(name) {}

TamberApiInterface::~TamberApiInterface() { tamber_dev_free(m_handle); }

tamber_device* TamberApiInterface::handle() const { return m_handle; }

QString TamberApiInterface::name() const { return m_name; }

void TamberApiInterface::replaceDevice(tamber_device* handle, const QString& name) {
    tamber_dev_free(m_handle);
    m_handle = handle;
    m_name = name;
}

quint64 TamberApiInterface::listedInRun() const { return m_listedInRun; }

void TamberApiInterface::setListedInRun(quint64 run) { m_listedInRun = run; }

bool TamberApiInterface::tryClaim() {
    if (m_claimed) return false;
    m_claimed = true;
    return true;
}

void TamberApiInterface::unclaim() { m_claimed = false; }

bool TamberApiInterface::isClaimed() const { return m_claimed; }

TamberApiInterface* findInterfaceByPath(const tamber_device* device) {
    const tamber_wchar* path = tamber_dev_get_path(device);
    for (TamberApiInterface* entry : qAsConst(interfaceRegistry)) {
        if (samePath(tamber_dev_get_path(entry->handle()), path)) return entry;
    }
    return nullptr;
}

TamberApiInterface* findInterfaceByName(const QString& name) {
    for (TamberApiInterface* entry : qAsConst(interfaceRegistry)) {
        if (entry->listedInRun() == enumerationRun && entry->name() == name) return entry;
    }
    return nullptr;
}

QCanBusDeviceInfo interfaceDeviceInfo(const QString& name) {
    const QString serialNumber = name.mid(namePrefix().size());
    return TamberDeviceInfo::create(pluginKey(), name, serialNumber, deviceDescription(), 0, false, true);
}

QList<QCanBusDeviceInfo> enumerateDevices() {
    QList<QCanBusDeviceInfo> result;
    const quint64 run = ++enumerationRun;

    tamber_list* list = nullptr;
    uint8_t count = 0;
    if (tamber_list_scan(&list)) {
        if (!tamber_list_length(list, &count)) count = 0;
    } else if (list != nullptr && list->last_error == TAMBER_ERR_OK) {
        // A scan that filled every record reports that as a failure with no
        // error; its records are all there.
        count = TAMBER_MAX_DEVICES;
    }
    if (count == 0) {
        tamber_list_free(list);
        return result;
    }

    for (uint8_t i = 0; i < count; ++i) {
        tamber_device* copy = nullptr;
        if (!tamber_dev_get(list, i, &copy)) continue;
        tamber_devstate state = TAMBER_DEVSTATE_INUSE;
        if (!tamber_dev_get_state(copy, &state) || state != TAMBER_DEVSTATE_AVAILABLE) {
            const TamberApiInterface* held = findInterfaceByPath(copy);
            if (held == nullptr || !held->isClaimed()) warnWhenNotPermitted(copy);
            tamber_dev_free(copy);
            continue;
        }
        TamberApiInterface* entry = findInterfaceByPath(copy);
        if (entry != nullptr && entry->isClaimed()) {
            // Where a second open of an open adapter succeeds, its connected
            // device must keep the record it works on: not listed this time.
            tamber_dev_free(copy);
            continue;
        }

        const QString name = namePrefix() + QString::number(i);
        qCDebug(tamberCanBus) << "Norvane VELOBUSFD Device:" << name;

        if (entry != nullptr) {
            entry->replaceDevice(copy, name);
        } else {
            entry = new TamberApiInterface(copy, name);
            interfaceRegistry.append(entry);
        }
        entry->setListedInRun(run);

        result.append(interfaceDeviceInfo(name));
    }

    tamber_list_free(list);
    return result;
}
