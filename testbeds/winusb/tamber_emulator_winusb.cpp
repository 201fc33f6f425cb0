// The adapters' test interface on the WinUSB testbed: the same calls with the
// same meanings as on the emulated platform, answered by the testbed's
// adapters, which the library reaches through wine's SetupAPI and
// CreateFileW and this winusb.dll.
//
// A fault is injected where the testbed sees the step: an open fails at
// CreateFileW because the adapter's node is taken away, and the WinUsb_*
// calls refuse as asked. Discovery's steps are wine's own SetupAPI and
// ole32, and library memory is the C runtime's: their faults have no effect
// here. Nor are releases and waits logged: they are kernel32's calls.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tamber_emulator.h"
#include "tamber_emulator_shared.h"
#include "testbed.h"

using namespace tamber::winusb_testbed;

namespace {

using Lock = std::lock_guard<std::mutex>;

std::wstring from_utf8(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}

// Runs `action` with the lock held on a current adapter; `fallback` otherwise.
template <typename Result, typename Action>
Result with_adapter(const tamber_emu_adapter* adapter, Result fallback, Action action) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* found = testbed.find(adapter);
    if (found == nullptr) return fallback;
    return action(testbed, *found);
}

}  // namespace

namespace tamber::testbeds {

bool with_model(const tamber_emu_adapter* adapter, const std::function<void(emu::DeviceModel&)>& action) {
    return with_adapter(adapter, false, [&](Testbed&, Adapter& found) {
        action(found.model);
        return true;
    });
}

}  // namespace tamber::testbeds

extern "C" {

tamber_emu_adapter* tamber_emu_attach(const char* path_utf8, uint8_t bus) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    const std::wstring path = path_utf8 != nullptr ? from_utf8(path_utf8) : std::wstring{};
    return reinterpret_cast<tamber_emu_adapter*>(testbed.attach(path, bus));
}

void tamber_emu_reset(void) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    testbed.reset();
}

void tamber_emu_unplug(tamber_emu_adapter* adapter) {
    with_adapter(adapter, 0, [](Testbed& testbed, Adapter& found) {
        if (!found.unplugged) testbed.unplug(&found);
        return 0;
    });
}

void tamber_emu_set_pipes(tamber_emu_adapter* adapter, uint8_t count, const uint8_t* types,
                          const uint8_t* ids) {
    if (count > 0 && (types == nullptr || ids == nullptr)) return;
    tamber::testbeds::with_model(adapter, [&](tamber::emu::DeviceModel& model) {
        std::vector<tamber::emu::Endpoint> endpoints;
        for (uint8_t i = 0; i < count; ++i) endpoints.push_back({types[i], ids[i]});
        model.set_endpoints(std::move(endpoints));
    });
}

void tamber_emu_set_interface_number(tamber_emu_adapter* adapter, uint8_t number) {
    tamber::testbeds::with_model(
        adapter, [&](tamber::emu::DeviceModel& model) { model.set_interface_number(number); });
}

void tamber_emu_fail(tamber_emu_adapter* adapter, int fault, uint32_t arg) {
    with_adapter(adapter, 0, [&](Testbed&, Adapter& found) {
        Faults& faults = found.faults;
        if (tamber::testbeds::set_shared_fault(fault, arg, faults, found.model)) return 0;
        switch (fault) {
            case TAMBER_EMU_FAIL_OPEN:
                faults.open = true;
                move_node(found.serial, false);
                break;
            case TAMBER_EMU_FAIL_INIT:
                faults.init = true;
                break;
            case TAMBER_EMU_FAIL_QUERY_INTERFACE:
                faults.query_interface = true;
                break;
            case TAMBER_EMU_FAIL_QUERY_PIPE:
                faults.query_pipe = true;
                faults.query_pipe_index = arg;
                break;
            default:
                break;
        }
        return 0;
    });
}

void tamber_emu_clear_faults(tamber_emu_adapter* adapter) {
    with_adapter(adapter, 0, [](Testbed&, Adapter& found) {
        if (found.faults.open && !found.unplugged) move_node(found.serial, true);
        found.faults = {};
        found.model.clear_faults();
        return 0;
    });
}

uint8_t tamber_emu_deliver(tamber_emu_adapter* adapter, const void* bytes, uint32_t length) {
    if (length > TAMBER_RX_BUFFER_SIZE || (bytes == nullptr && length > 0)) return 0;
    return with_adapter(adapter, uint8_t{0}, [&](Testbed&, Adapter& found) -> uint8_t {
        Interface* iface = found.held;
        if (iface == nullptr || iface->reads.empty()) return 0;
        const Read read = iface->reads.front();
        if (length > read.length) return 0;
        iface->reads.pop_front();
        if (length > 0) std::memcpy(read.buffer, bytes, length);
        Testbed::complete(read, status_success, length);
        return 1;
    });
}

uint8_t tamber_emu_deliver_failed(tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0}, [](Testbed&, Adapter& found) -> uint8_t {
        Interface* iface = found.held;
        if (iface == nullptr || iface->reads.empty()) return 0;
        Testbed::complete(iface->reads.front(), status_unsuccessful, 0);
        iface->reads.pop_front();
        return 1;
    });
}

void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame) {
    if (frame == nullptr) return;
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    testbed.bus.transmit(nullptr, bus, *frame);
    testbed.pump();
}

void tamber_emu_clear_logs(tamber_emu_adapter* adapter) {
    if (adapter == nullptr) return;  // no release or wait log is kept here
    tamber::testbeds::with_model(adapter, [](tamber::emu::DeviceModel& model) { model.clear_logs(); });
}

uint32_t tamber_emu_outstanding_reads(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, 0u, [](Testbed&, Adapter& found) {
        return found.held != nullptr ? static_cast<uint32_t>(found.held->reads.size()) : 0u;
    });
}

uint8_t tamber_emu_is_open(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0},
                        [](Testbed&, Adapter& found) { return uint8_t{found.held != nullptr}; });
}

uint32_t tamber_emu_live_handles(void) {
    Testbed& testbed = Testbed::instance();
    uint32_t interfaces;
    {
        Lock lock(testbed.mutex);
        interfaces = testbed.interfaces_live;
    }
    return interfaces + live_kernel_handles();
}

uint32_t tamber_emu_release_log(tamber_emu_release*, uint32_t) { return 0; }

uint32_t tamber_emu_wait_log(tamber_emu_wait*, uint32_t) { return 0; }

// WinUSB signals a read's event itself when the read completes, so no
// completion here can leave a waiting read asleep.
uint64_t tamber_emu_quiet_completions(void) { return 0; }

// --- The testbed's own -------------------------------------------------------

// Plugs the default adapters into the prefix, once, when it is made.
__declspec(dllexport) void tamber_testbed_plug_defaults(void) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    for (const auto& adapter : testbed.adapters) Testbed::plug(*adapter);
}

// 1: a read posted while records wait completes at once (TRUE); 0: it is
// queued and completes straight after (FALSE with ERROR_IO_PENDING).
__declspec(dllexport) void tamber_testbed_complete_at_once(int at_once) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    testbed.completion = at_once ? Completion::at_once : Completion::queued;
}

// Reads completed at once since the process started.
__declspec(dllexport) uint32_t tamber_testbed_completed_at_once(void) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    return testbed.completed_at_once;
}

// Reads ended by an abort, and completions that found their event closed,
// since the process started.
__declspec(dllexport) uint32_t tamber_testbed_aborted_reads(void) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    return Testbed::aborted;
}

__declspec(dllexport) uint32_t tamber_testbed_late_completions(void) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    return Testbed::late;
}

}  // extern "C"
