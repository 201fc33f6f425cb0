// Discovery and library memory on the emulated adapters. A device set is a
// snapshot of the attached adapters' paths, so an adapter unplugged after
// the snapshot is still listed (and then fails its probe), as on Windows.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace {

using emu::Emulator;
using handles::Kind;

// What a device set's handle carries: the paths listed when it was made.
using Snapshot = std::vector<std::u16string>;

// The handle owns the snapshot from class_devices until destroy_device_set. Callers hold the
// emulator's mutex, which keeps the result alive while they use it.
const Snapshot* snapshot(DeviceSet set) {
    return static_cast<const Snapshot*>(handles::object(set.handle, Kind::device_set));
}

// Interface data as SP_DEVICE_INTERFACE_DATA lays it out: cbSize, the class
// GUID, flags, then the member index where Windows keeps its reserved field.
constexpr size_t data_guid_offset = 4;
// cbSize takes 4 bytes, the GUID 16 and the flags 4, which puts the index at 24.
constexpr size_t data_index_offset = 24;
// This is the padded size of the structure: a 4-byte cbSize and one 2-byte character make 6,
// rounded up to 8. The path itself still starts at offset 4.
constexpr uint32_t detail_header_size = 8;  // SP_DEVICE_INTERFACE_DETAIL_DATA_W on 64-bit Windows
constexpr size_t detail_path_offset = 4;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" into the GUID's memory layout:
// the first three groups little-endian, the last eight bytes in text order.
bool parse_guid(const char* text, Guid* guid) {
    // 38 is 32 digits, four dashes and two braces. Checking it first keeps each index below inside
    // the text.
    if (text == nullptr || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
    uint8_t digits[16];
    size_t count = 0;
    for (size_t i = 1; i < 37; ++i) {
        // Positions count the opening brace, so the groups of 8, 4, 4, 4 and 12 digits put the
        // dashes at 9, 14, 19 and 24.
        const bool dash_place = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash_place) {
            if (text[i] != '-') return false;
            continue;
        }
        const int high = hex_digit(text[i]);
        // Each group has an even number of digits, so a pair never straddles a dash place, and the
        // loop fills exactly 16 bytes.
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        digits[count++] = static_cast<uint8_t>(high << 4 | low);
        ++i;
    }
    // A first group of c15b4308 is read as C1 5B 43 08 and stored as 08 43 5B C1.
    constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < 16; ++i) guid->bytes[i] = digits[order[i]];
    return true;
}

bool is_adapter_class(const Guid& guid) {
    Guid adapters{};
    parse_guid(TAMBER_DEVICE_INTERFACE_GUID, &adapters);
    return std::memcmp(adapters.bytes, guid.bytes, sizeof guid.bytes) == 0;
}

// The index is copied out bytewise, which asks no alignment of the block. It is not range-checked
// here; member_path does that.
uint32_t data_index(const InterfaceData* data) {
    uint32_t index;
    std::memcpy(&index, data->opaque + data_index_offset, sizeof index);
    return index;
}

// The path of the set's member that `data` names, null when there is none.
const std::u16string* member_path(DeviceSet set, const InterfaceData* data) {
    const Snapshot* paths = snapshot(set);
    if (paths == nullptr || data == nullptr) return nullptr;
    const uint32_t index = data_index(data);
    return index < paths->size() ? &(*paths)[index] : nullptr;
}

// Counts the terminator: a path of 3 characters needs 4 + 2 * 4 = 12 bytes. An empty one would
// need 6 and is raised to the header's 8.
uint32_t detail_block_size(const std::u16string& path) {
    return std::max<uint32_t>(detail_header_size,
                              static_cast<uint32_t>(detail_path_offset + 2 * (path.size() + 1)));
}

}  // namespace

bool guid_from_string(const char* text, Guid* guid) {
    Emulator& emu = emu::emulator();
    {
        std::lock_guard<std::mutex> lock(emu.mutex);
        // Only the fault flag is shared, so the lock ends before the parsing. On any failure *guid
        // keeps its old contents.
        if (emu.discovery.guid) return false;
    }
    return guid != nullptr && parse_guid(text, guid);
}

bool class_devices(const Guid& guid, DeviceSet* set) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (set == nullptr || emu.discovery.class_devs) return false;
    auto paths = std::make_unique<Snapshot>();
    // Another class GUID still yields a valid, empty set, whose enumeration ends at index 0 with
    // no_more_items.
    if (is_adapter_class(guid)) {
        for (tamber_emu_adapter* adapter : emu.adapters()) {
            // The adapter's lock is taken inside the emulator's mutex; taking them in the opposite
            // order elsewhere could deadlock.
            std::lock_guard<tamber::emu::SpinLock> adapter_lock(adapter->lock);
            if (adapter->usable()) paths->push_back(adapter->path);
        }
    }
    void* handle = handles::open(Kind::device_set, paths.get());
    if (handle == nullptr) return false;
    // The handle owns the snapshot from here on. Until open succeeds, the unique_ptr frees it on
    // the failure return.
    paths.release();
    set->handle = handle;
    return true;
}

void destroy_device_set(DeviceSet set) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const Snapshot* paths = snapshot(set);
    // The snapshot is looked up before the handle is closed, while the handle still leads to it,
    // and is deleted only if the close succeeds.
    if (paths != nullptr && handles::close(set.handle, Kind::device_set)) delete paths;
}

EnumResult enum_interface(DeviceSet set, const Guid& guid, uint32_t index, InterfaceData* data) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const Snapshot* paths = snapshot(set);
    // The fault is tested before the range, so a fault set on an index past the end reports failed
    // instead of no_more_items.
    if (paths == nullptr || data == nullptr || emu.discovery.enumerate.count(index) != 0)
        return EnumResult::failed;
    if (!is_adapter_class(guid) || index >= paths->size()) return EnumResult::no_more_items;
    std::memset(data->opaque, 0, sizeof data->opaque);
    const uint32_t size = sizeof data->opaque;
    std::memcpy(data->opaque, &size, sizeof size);
    std::memcpy(data->opaque + data_guid_offset, guid.bytes, sizeof guid.bytes);
    // This index is what detail_size and detail later use to find the path in the set.
    std::memcpy(data->opaque + data_index_offset, &index, sizeof index);
    return EnumResult::found;
}

bool detail_size(DeviceSet set, InterfaceData* data, uint32_t* size) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const std::u16string* path = member_path(set, data);
    if (path == nullptr || size == nullptr) return false;
    // alloc_detail is given only a size, so the interface is remembered here for its fault check.
    // Callers must therefore query the size before allocating that interface's block.
    emu.detail_index = data_index(data);
    if (emu.discovery.detail_size.count(emu.detail_index) != 0) return false;
    *size = detail_block_size(*path);
    return true;
}

void* alloc_detail(uint32_t size) {
    Emulator& emu = emu::emulator();
    {
        std::lock_guard<std::mutex> lock(emu.mutex);
        if (emu.discovery.detail_alloc.count(emu.detail_index) != 0) return nullptr;
    }
    // malloc(0) may return null, which a caller could not tell from a refused allocation, so at
    // least one byte is requested.
    return std::malloc(std::max<uint32_t>(size, 1));
}

void free_detail(void* block) { std::free(block); }

// Fills a block of at least the size that detail_size reports. On success *path points into the
// block, so it is valid only until free_detail; on failure *path is left unset.
bool detail(DeviceSet set, InterfaceData* data, void* block, uint32_t size, const tamber_wchar** path) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const std::u16string* member = member_path(set, data);
    if (member == nullptr || block == nullptr || path == nullptr) return false;
    if (emu.discovery.detail_query.count(data_index(data)) != 0) return false;
    if (size < detail_block_size(*member)) return false;
    auto* raw = static_cast<unsigned char*>(block);
    std::memcpy(raw, &detail_header_size, sizeof detail_header_size);
    // The extra character copies the terminator, since the caller receives only a pointer and no
    // length.
    std::memcpy(raw + detail_path_offset, member->c_str(), 2 * (member->size() + 1));
    *path = reinterpret_cast<const tamber_wchar*>(raw + detail_path_offset);
    return true;
}

void* alloc_record(size_t size) {
    Emulator& emu = emu::emulator();
    {
        std::lock_guard<std::mutex> lock(emu.mutex);
        // The fault counts allocations down, so take() runs under the mutex and once per request.
        if (emu.discovery.alloc_record.take()) return nullptr;
    }
    // Records start out zeroed, unlike the blocks from alloc_detail.
    return std::calloc(1, size);
}

void free_record(void* record) { std::free(record); }

}  // namespace tamber::usb
