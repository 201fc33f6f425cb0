// A device record on an emulated adapter, for the tests that open one: the
// record is a zeroed heap block (so its fields are
// aligned as a caller's tamber_dev_get copy would be), named after the path
// the adapter was attached under.
#ifndef TAMBER_TESTS_EMULATED_DEVICE_H
#define TAMBER_TESTS_EMULATED_DEVICE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tamber.h"
#include "tamber_emulator.h"
#include "usb/usb.h"

namespace tamber_test {

// Whether a fault can be injected. The libusb testbed reaches its adapters
// through usbfs, which carries a refused claim, a device node the user may
// not open, refused bulk URBs and a stalled request, but not the faults of
// steps that never reach the device.
// The WinUSB testbed carries every step of the open, each WinUsb_* call and
// CreateFileW, but not those of wine's SetupAPI and ole32 or of the C
// runtime's memory.
inline bool injectable(int fault) {
#if defined(TAMBER_WINUSB_TESTBED)
    return (fault >= TAMBER_EMU_FAIL_OPEN && fault <= TAMBER_EMU_FAIL_WRITE) ||
           fault == TAMBER_EMU_FAIL_WRITE_ONE;
#elif defined(TAMBER_TESTBED_SUITE)
    return fault == TAMBER_EMU_FAIL_OPEN || fault == TAMBER_EMU_FAIL_OPEN_DENIED ||
           fault == TAMBER_EMU_FAIL_REQUEST || fault == TAMBER_EMU_FAIL_POST_READ ||
           fault == TAMBER_EMU_FAIL_WRITE || fault == TAMBER_EMU_FAIL_WRITE_ONE;
#else
    (void)fault;
    return true;
#endif
}

#define TAMBER_SKIP_UNLESS_INJECTABLE(fault) \
    if (!tamber_test::injectable(fault)) GTEST_SKIP() << #fault " cannot be injected on this testbed"

// Whether each handle's release is logged, in order. On the WinUSB testbed
// the releases are kernel32's own calls, which it does not see; the handles
// left open are still counted.
#ifdef TAMBER_WINUSB_TESTBED
constexpr bool releases_logged = false;
#else
constexpr bool releases_logged = true;
#endif

// Whether an echo's completion can leave a waiting read asleep
// (tamber_dev_set_echo_wake): WinUSB signals a completed read's event itself.
#ifdef TAMBER_WINUSB_TESTBED
constexpr bool echoes_can_be_quiet = false;
#else
constexpr bool echoes_can_be_quiet = true;
#endif

// umockdev's preload keeps a table of at most 50 open device nodes, so the
// libusb testbed build cannot hold more adapters open at once.
#if defined(TAMBER_TESTBED_SUITE) && !defined(TAMBER_WINUSB_TESTBED)
constexpr uint32_t max_open_adapters = 50;
#else
constexpr uint32_t max_open_adapters = UINT32_MAX;
#endif

// The attached path is ASCII; the record's path is 16-bit code units.
inline void set_path(tamber_device* device, const std::string& ascii) {
    for (size_t i = 0; i < TAMBER_PATH_LENGTH; ++i) {
        const uint16_t unit = i < ascii.size() ? static_cast<unsigned char>(ascii[i]) : 0;
        std::memcpy(reinterpret_cast<unsigned char*>(device) + offsetof(tamber_device, path) + 2 * i, &unit,
                    sizeof unit);
    }
}

inline std::unique_ptr<tamber_device> new_device(const std::string& path) {
    auto device = std::make_unique<tamber_device>();  // value-initialised: all zero
    set_path(device.get(), path);
    return device;
}

// Packed fields are read by value through their offset.
template <typename T>
T field(const tamber_device* device, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(device) + offset, sizeof value);
    return value;
}

inline int32_t list_error(const tamber_list* l) {
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(l) + offsetof(tamber_list, last_error),
                sizeof value);
    return value;
}

inline void* device_handle(const tamber_device* d) {
    return field<void*>(d, offsetof(tamber_device, device_handle));
}
inline void* winusb_handle(const tamber_device* d) {
    return field<void*>(d, offsetof(tamber_device, winusb_handle));
}
inline void* rx_event(const tamber_device* d, size_t slot) {
    return field<void*>(d, offsetof(tamber_device, rx_events) + slot * sizeof(void*));
}
inline size_t events_set(const tamber_device* d) {
    size_t count = 0;
    for (size_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) count += rx_event(d, slot) != nullptr;
    return count;
}

// Waits until at least `reads` of the record's reads have completed and wait
// to be collected (their events set, quietly or not). Where the platform
// signals a completion on a thread of its own, as the libusb layer's event
// thread does on its testbed and on hardware, a frame sent or a transfer
// delivered is signalled moments after the call returned; a test that
// counts on seeing it at once waits for it here. False after `limit_ms`.
inline bool await_completed(const tamber_device* d, uint32_t reads, uint32_t limit_ms = 5000) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        uint32_t set = 0;
        for (size_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) {
            tamber_handle event = rx_event(d, slot);
            if (event != nullptr && tamber::usb::wait_any(1, &event, 0) == 0) ++set;
        }
        if (set >= reads) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The control transfers the adapter has kept, oldest first. The log returns
// its total, which past TAMBER_EMU_CONTROL_LOG_KEPT is more than it copies,
// and may grow between the two calls: the result holds only entries that
// were filled in.
// An 8-byte data frame whose first four bytes carry `number`, so that a
// receiver can follow one sender's order.
inline tamber_frame numbered(uint32_t id, uint32_t number) {
    tamber_frame f{};
    f.can_id = id;
    f.can_dlc = 8;
    std::memcpy(f.data, &number, sizeof number);
    return f;
}

inline uint32_t number_of(const tamber_frame& f) {
    uint32_t number;
    std::memcpy(&number, f.data, sizeof number);
    return number;
}

inline std::vector<tamber_emu_control> control_log(const tamber_emu_adapter* adapter) {
    std::vector<tamber_emu_control> log(
        std::min<uint32_t>(tamber_emu_control_log(adapter, nullptr, 0), TAMBER_EMU_CONTROL_LOG_KEPT));
    const uint32_t total = tamber_emu_control_log(adapter, log.data(), static_cast<uint32_t>(log.size()));
    log.resize(std::min<size_t>({log.size(), total, TAMBER_EMU_CONTROL_LOG_KEPT}));
    return log;
}

// The kinds of the handles released since the last tamber_emu_clear_logs(NULL),
// in order: 'e' an event, 'i' an interface, 'f' a file, 's' a device set.
inline std::string released_kinds() {
    std::vector<tamber_emu_release> log(TAMBER_EMU_RELEASE_LOG_KEPT);
    const uint32_t total = tamber_emu_release_log(log.data(), TAMBER_EMU_RELEASE_LOG_KEPT);
    std::string kinds;
    for (uint32_t i = 0; i < std::min<uint32_t>(total, TAMBER_EMU_RELEASE_LOG_KEPT); ++i) {
        kinds.push_back("fies"[log[i].kind & 3]);
    }
    return kinds;
}

// One adapter attached under `path` and a zeroed record for it, on an
// emulator reset before and after every test. The record is closed at the
// end whether or not the test opened it.
class OneRecord : public ::testing::Test {
  protected:
    explicit OneRecord(std::string attached_path) : path(std::move(attached_path)) {}

    void SetUp() override { attach(); }
    void TearDown() override {
        if (device) tamber_dev_close(device.get());
        tamber_emu_reset();
    }

    // Starts over on a fresh emulator: the record closed, the adapter
    // attached again, a new record for it.
    void attach() {
        if (device) tamber_dev_close(device.get());
        tamber_emu_reset();
        adapter = tamber_emu_attach(path.c_str(), 0);
        ASSERT_NE(adapter, nullptr);
        device = new_device(path);
    }

    std::vector<tamber_emu_control> control_log() const { return tamber_test::control_log(adapter); }

    const std::string path;
    tamber_emu_adapter* adapter = nullptr;
    std::unique_ptr<tamber_device> device;
};

}  // namespace tamber_test

#endif  // TAMBER_TESTS_EMULATED_DEVICE_H
