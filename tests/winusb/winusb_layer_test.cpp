// The Windows USB layer on the platform's own kernel and SetupAPI: the
// operations that need no adapter, with the values the logic relies on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "usb/usb.h"

namespace usb = tamber::usb;

namespace {

TEST(WinusbLayer, GuidTextBecomesTheSixteenBytesOfTheGuid) {
    usb::Guid guid{};
    ASSERT_TRUE(usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid));
    // Data1, Data2 and Data3 little-endian, Data4 as written.
    const uint8_t expected[16] = {0x08, 0x43, 0x5b, 0xc1, 0x88, 0x0d, 0xe6, 0x11,
                                  0xb3, 0xea, 0x60, 0x57, 0x18, 0x9e, 0x64, 0x43};
    EXPECT_EQ(std::memcmp(guid.bytes, expected, sizeof expected), 0);
}

TEST(WinusbLayer, TextThatIsNoGuidIsRefused) {
    const std::string overlong = "{" + std::string(100, '0') + "}";
    const char* const cases[] = {
        "",
        "c15b4308-0d88-11e6-b3ea-6057189e6443",          // no braces
        "{c15b4308-0d88-11e6-b3ea-6057189e644}",         // one digit short
        "{c15b4308-0d88-11e6-b3ea-6057189e644g}",        // not hexadecimal
        "{c15b4308-0d88-11e6-b3ea-6057189e64\xc3\xa9}",  // not ASCII
        overlong.c_str(),
    };
    for (const char* text : cases) {
        usb::Guid guid{};
        EXPECT_FALSE(usb::guid_from_string(text, &guid)) << text;
    }
}

// Display adapters: present on every Windows machine and under wine.
constexpr char kDisplayAdapters[] = "{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";

// The set of present devices of a class named by its GUID text, released
// with the test.
struct ClassSet {
    explicit ClassSet(const char* text)
        : ok(usb::guid_from_string(text, &guid) && usb::class_devices(guid, &set)) {}
    ~ClassSet() {
        if (ok) usb::destroy_device_set(set);
    }
    ClassSet(const ClassSet&) = delete;
    ClassSet& operator=(const ClassSet&) = delete;

    usb::Guid guid{};
    usb::DeviceSet set{};
    const bool ok;
};

// No device exposes the adapters' class here: the set is obtained and is
// empty, which the scan reports as no adapter.
TEST(WinusbLayer, AdapterClassWithNoAdapterEnumeratesNoMember) {
    ClassSet adapters(TAMBER_DEVICE_INTERFACE_GUID);
    ASSERT_TRUE(adapters.ok);
    usb::InterfaceData data{};
    EXPECT_EQ(usb::enum_interface(adapters.set, adapters.guid, 0, &data), usb::EnumResult::no_more_items);
}

// The scan's whole walk over a class that has members: size query, block,
// detail, and a terminated path inside the block.
TEST(WinusbLayer, PresentClassYieldsTerminatedPathsInsideTheDetailBlock) {
    ClassSet displays(kDisplayAdapters);
    ASSERT_TRUE(displays.ok);
    uint32_t index = 0;
    usb::InterfaceData data{};
    for (; usb::enum_interface(displays.set, displays.guid, index, &data) == usb::EnumResult::found;
         ++index) {
        SCOPED_TRACE(index);
        uint32_t size = 0;
        ASSERT_TRUE(usb::detail_size(displays.set, &data, &size));
        ASSERT_GT(size, sizeof(DWORD) + sizeof(WCHAR));
        std::unique_ptr<void, void (*)(void*)> block(usb::alloc_detail(size), usb::free_detail);
        ASSERT_NE(block, nullptr);
        const tamber_wchar* path = nullptr;
        ASSERT_TRUE(usb::detail(displays.set, &data, block.get(), size, &path));
        const auto* begin = static_cast<const unsigned char*>(block.get());
        const auto* first = reinterpret_cast<const unsigned char*>(path);
        ASSERT_GE(first, begin + sizeof(DWORD));
        const size_t units = (begin + size - first) / sizeof(tamber_wchar);
        ASSERT_GT(units, 0u);
        const std::wstring text(path, wcsnlen(path, units));
        EXPECT_LT(text.size(), units) << "terminator inside the block";
        EXPECT_EQ(text.rfind(L"\\\\?\\", 0), 0u);
    }
    EXPECT_GT(index, 0u);
    EXPECT_EQ(usb::enum_interface(displays.set, displays.guid, index, &data), usb::EnumResult::no_more_items);
}

TEST(WinusbLayer, DetailRefusesABlockTooSmallForItsHeader) {
    ClassSet displays(kDisplayAdapters);
    ASSERT_TRUE(displays.ok);
    usb::InterfaceData data{};
    ASSERT_EQ(usb::enum_interface(displays.set, displays.guid, 0, &data), usb::EnumResult::found);
    unsigned char block[4] = {0x11, 0x22, 0x33, 0x44};
    const tamber_wchar* path = nullptr;
    EXPECT_FALSE(usb::detail(displays.set, &data, block, sizeof block, &path));
    EXPECT_EQ(block[0], 0x11);
    EXPECT_EQ(path, nullptr);
}

std::vector<tamber_wchar> wide(const std::wstring& text) { return {text.begin(), text.end() + 1}; }

TEST(WinusbLayer, OpenOfAMissingPathLeavesTheHandleUntouched) {
    const auto path =
        wide(L"\\\\?\\usb#vid_0000&pid_0000#tamber-absent#{c15b4308-0d88-11e6-b3ea-6057189e6443}");
    tamber_handle file = reinterpret_cast<tamber_handle>(0x1234);
    EXPECT_FALSE(usb::open_file(path.data(), &file));
    EXPECT_EQ(file, reinterpret_cast<tamber_handle>(0x1234));
}

// Sharing reading and writing: a second handle on the same file opens too.
TEST(WinusbLayer, OpenSharesReadingAndWriting) {
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"tmb", 0, name), 0u);
    const auto path = wide(name);
    tamber_handle first = nullptr;
    tamber_handle second = nullptr;
    ASSERT_TRUE(usb::open_file(path.data(), &first));
    EXPECT_TRUE(usb::open_file(path.data(), &second));
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    usb::close_handle(first);
    if (second != nullptr) usb::close_handle(second);
    DeleteFileW(name);
}

// The 30 receive events as the open makes them, and the wait over them.
class WinusbEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto& event : events) {
            event = usb::create_event();
            ASSERT_NE(event, nullptr);
        }
    }
    void TearDown() override {
        for (auto event : events) {
            if (event != nullptr) usb::close_handle(event);
        }
    }
    tamber_handle events[TAMBER_RX_SLOTS] = {};
};

TEST_F(WinusbEvents, NoneSignalledTimesOut) {
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, 0), usb::wait_timeout);
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, 20), usb::wait_timeout);
}

TEST_F(WinusbEvents, LowestSignalledSlotIsReportedWhateverTheOrder) {
    ASSERT_TRUE(SetEvent(events[7]));
    ASSERT_TRUE(SetEvent(events[3]));
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, 0), 3u);
    // Manual reset: the wait does not consume the signal.
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, 0), 3u);
    ASSERT_TRUE(ResetEvent(events[3]));
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, usb::wait_infinite), 7u);
    ASSERT_TRUE(SetEvent(events[29]));
    ASSERT_TRUE(ResetEvent(events[7]));
    EXPECT_EQ(usb::wait_any(TAMBER_RX_SLOTS, events, 0), 29u);
}

// A record that is not open has null events: the wait must fail, neither
// naming a slot nor timing out, and must not block.
TEST_F(WinusbEvents, NullEventFailsTheWaitAtOnce) {
    const tamber_handle none[TAMBER_RX_SLOTS] = {};
    for (const uint32_t timeout_ms : {0u, 10u, usb::wait_infinite}) {
        const uint32_t result = usb::wait_any(TAMBER_RX_SLOTS, none, timeout_ms);
        EXPECT_GE(result, TAMBER_RX_SLOTS) << timeout_ms;
        EXPECT_NE(result, usb::wait_timeout) << timeout_ms;
    }
    tamber_handle mixed[TAMBER_RX_SLOTS];
    std::memcpy(mixed, events, sizeof mixed);
    mixed[12] = nullptr;
    ASSERT_TRUE(SetEvent(events[20]));
    const uint32_t result = usb::wait_any(TAMBER_RX_SLOTS, mixed, 0);
    EXPECT_GE(result, TAMBER_RX_SLOTS);
    EXPECT_NE(result, usb::wait_timeout);
}

// The slots lie at odd offsets in the packed record: the event must land in
// the OVERLAPPED's own hEvent field there too, or no completion signals it.
TEST_F(WinusbEvents, SlotEventIsTheOverlappedRecordsEvent) {
    auto device = std::make_unique<tamber_device>();
    auto* slots = reinterpret_cast<unsigned char*>(device.get()) + offsetof(tamber_device, rx_slots);
    const auto overlapped_at = [slots](size_t i) {
        return slots + i * sizeof(tamber_rx_slot) + offsetof(tamber_rx_slot, overlapped);
    };
    for (size_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        usb::set_overlapped_event(reinterpret_cast<tamber_overlapped*>(overlapped_at(i)), events[i]);
    }
    for (size_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        OVERLAPPED overlapped;
        std::memcpy(&overlapped, overlapped_at(i), sizeof overlapped);
        EXPECT_EQ(overlapped.hEvent, events[i]) << "slot " << i;
        EXPECT_EQ(overlapped.Internal, 0u);
        EXPECT_EQ(overlapped.InternalHigh, 0u);
    }
}

TEST(WinusbLayer, RecordMemoryIsZeroFilled) {
    const size_t size = sizeof(tamber_list);
    auto* record = static_cast<unsigned char*>(usb::alloc_record(size));
    ASSERT_NE(record, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < size; ++i) nonzero += record[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    usb::free_record(record);
}

}  // namespace
