// The adapters' test interface in testbed builds: the same calls with the
// same meanings as on the emulated platform, answered by the umockdev
// testbed's devices, which the library reaches through the real libusb.
//
// A fault is injected where usbfs lets one be: a refused claim fails the
// open, a device node of mode 0 refuses it (for the calling thread, root
// too), refused bulk URBs fail posts and writes, a stalled request fails a
// control transfer. Faults of steps that never reach usbfs (the interface
// handle, its descriptor and pipe queries, discovery, allocations) have no
// effect here. Calls that complete reads return once the library has
// reaped them from usbfs; their events are signalled by its event thread
// straight after, so a test waits for them as a program waits on hardware.
//
// The library carries the libusb layer as it ships. Under umockdev-wrapper
// this unit gives it its hooks (layer_hooks.h): the two default adapters,
// plugged in before libusb first looks, so that any program (the examples,
// Qt's canbusutil) finds them, and the names of the adapters a test attached
// under paths of its own.
#include <algorithm>
#include <cstring>
#include <string>

#include "layer_hooks.h"
#include "tamber_emulator.h"
#include "tamber_emulator_shared.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb_testbed.h"

namespace {

using tamber::emu::DeviceModel;
using tamber::usb::testbed::Adapter;
using tamber::usb::testbed::AdapterOptions;
using tamber::usb::testbed::EndpointShape;
using tamber::usb::testbed::Testbed;

void plug_defaults() {
    if (Testbed* testbed = Testbed::instance()) testbed->attach_defaults_once();
}

const tamber::usb::LayerHooks hooks{plug_defaults, tamber::usb::testbed::resolve_alias,
                                    tamber::usb::testbed::alias_at};

// Only the pointer is stored here: the testbed itself is made later, outside
// the dynamic loader's lock.
const bool hooked = (tamber::usb::set_layer_hooks(&hooks), true);

// Adapters attached since the last reset, for the names of those attached
// without one.
uint32_t attached_since_reset = 0;

std::u16string generated_alias(uint32_t number) {
    const std::string text =
        "\\\\?\\usb#emulated#" + std::to_string(number) + "#" TAMBER_DEVICE_INTERFACE_GUID;
    return std::u16string(text.begin(), text.end());
}

// Runs `action` with the testbed's lock held on a current adapter;
// `fallback` otherwise, and outside umockdev-wrapper.
template <typename Result, typename Action>
Result with_adapter(const tamber_emu_adapter* adapter, Result fallback, Action action) {
    Testbed* testbed = Testbed::instance();
    if (testbed == nullptr) return fallback;
    Adapter* found = testbed->find(adapter);
    if (found == nullptr) return fallback;
    std::lock_guard<std::mutex> lock(testbed->mutex());
    return action(*testbed, found);
}

template <typename Action>
void on_adapter(const tamber_emu_adapter* adapter, Action action) {
    with_adapter(adapter, 0, [&](Testbed& testbed, Adapter* found) {
        action(testbed, found);
        return 0;
    });
}

// Completions made by the call just returning are seen by the library first.
void settle() {
    if (Testbed* testbed = Testbed::instance()) testbed->settle();
}

// The device presents its new descriptors when it enumerates again.
void replug(const tamber_emu_adapter* adapter) {
    Testbed* testbed = Testbed::instance();
    Adapter* found = testbed != nullptr ? testbed->find(adapter) : nullptr;
    if (found != nullptr) testbed->replug(found);
}

}  // namespace

namespace tamber::testbeds {

bool with_model(const tamber_emu_adapter* adapter, const std::function<void(emu::DeviceModel&)>& action) {
    return with_adapter(adapter, false, [&](Testbed& testbed, Adapter* found) {
        action(testbed.model(found));
        return true;
    });
}

}  // namespace tamber::testbeds

extern "C" {

tamber_emu_adapter* tamber_emu_attach(const char* path_utf8, uint8_t bus) {
    Testbed* testbed = Testbed::instance();
    if (testbed == nullptr) return nullptr;
    AdapterOptions options;
    const uint32_t number = attached_since_reset++;
    options.alias = path_utf8 != nullptr ? tamber::emu::utf16_from_utf8(path_utf8) : generated_alias(number);
    return reinterpret_cast<tamber_emu_adapter*>(testbed->attach(options, bus));
}

void tamber_emu_reset(void) {
    Testbed* testbed = Testbed::instance();
    if (testbed == nullptr) return;
    testbed->clear();
    attached_since_reset = 0;
    settle();
}

void tamber_emu_unplug(tamber_emu_adapter* adapter) {
    Testbed* testbed = Testbed::instance();
    Adapter* found = testbed != nullptr ? testbed->find(adapter) : nullptr;
    if (found == nullptr) return;
    testbed->unplug(found);
    settle();
}

void tamber_emu_set_pipes(tamber_emu_adapter* adapter, uint8_t count, const uint8_t* types,
                          const uint8_t* ids) {
    if (count > 0 && (types == nullptr || ids == nullptr)) return;
    on_adapter(adapter, [&](Testbed& testbed, Adapter* found) {
        std::vector<tamber::emu::Endpoint> endpoints;
        std::vector<EndpointShape> shapes;
        for (uint8_t i = 0; i < count; ++i) {
            endpoints.push_back({types[i], ids[i]});
            shapes.push_back({ids[i], types[i]});
        }
        testbed.model(found).set_endpoints(std::move(endpoints));
        testbed.options(found).shape.endpoints = std::move(shapes);
    });
    replug(adapter);
}

void tamber_emu_set_interface_number(tamber_emu_adapter* adapter, uint8_t number) {
    on_adapter(adapter, [&](Testbed& testbed, Adapter* found) {
        testbed.model(found).set_interface_number(number);
        testbed.options(found).shape.interface_number = number;
    });
    replug(adapter);
}

void tamber_emu_fail(tamber_emu_adapter* adapter, int fault, uint32_t arg) {
    on_adapter(adapter, [&](Testbed& testbed, Adapter* found) {
        auto& faults = testbed.faults(found);
        if (fault == TAMBER_EMU_FAIL_OPEN) faults.claim = true;
        if (fault == TAMBER_EMU_FAIL_OPEN_DENIED) {
            faults.open_denied = true;
            testbed.apply_node_mode(found);
            tamber::usb::testbed::bypass_file_modes(false);
        }
        tamber::testbeds::set_shared_fault(fault, arg, faults, testbed.model(found));
    });
}

void tamber_emu_clear_faults(tamber_emu_adapter* adapter) {
    on_adapter(adapter, [](Testbed& testbed, Adapter* found) {
        const bool was_denied = testbed.faults(found).open_denied;
        testbed.faults(found) = {};
        testbed.model(found).clear_faults();
        if (was_denied) {
            testbed.apply_node_mode(found);
            tamber::usb::testbed::bypass_file_modes(true);
        }
    });
}

uint8_t tamber_emu_deliver(tamber_emu_adapter* adapter, const void* bytes, uint32_t length) {
    if (length > TAMBER_RX_BUFFER_SIZE || (bytes == nullptr && length > 0)) return 0;
    const uint8_t delivered = with_adapter(adapter, uint8_t{0}, [&](Testbed& testbed, Adapter* found) {
        return static_cast<uint8_t>(testbed.complete_oldest(found, bytes, length, true));
    });
    settle();
    return delivered;
}

uint8_t tamber_emu_deliver_failed(tamber_emu_adapter* adapter) {
    const uint8_t delivered = with_adapter(adapter, uint8_t{0}, [](Testbed& testbed, Adapter* found) {
        return static_cast<uint8_t>(testbed.complete_oldest(found, nullptr, 0, false));
    });
    settle();
    return delivered;
}

void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame) {
    Testbed* testbed = Testbed::instance();
    if (frame == nullptr || testbed == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(testbed->mutex());
        testbed->bus().transmit(nullptr, bus, *frame);
        testbed->pump();
    }
    settle();
}

void tamber_emu_clear_logs(tamber_emu_adapter* adapter) {
    if (adapter == nullptr) {
        tamber::emu::clear_process_logs();
        return;
    }
    tamber::testbeds::with_model(adapter, [](DeviceModel& model) { model.clear_logs(); });
}

uint32_t tamber_emu_outstanding_reads(const tamber_emu_adapter* adapter) {
    Testbed* testbed = Testbed::instance();
    Adapter* found = testbed != nullptr ? testbed->find(adapter) : nullptr;
    return found != nullptr ? static_cast<uint32_t>(testbed->outstanding_reads(found)) : 0;
}

uint8_t tamber_emu_is_open(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0},
                        [](Testbed& testbed, Adapter* found) { return uint8_t{testbed.claimed(found)}; });
}

}  // extern "C"
