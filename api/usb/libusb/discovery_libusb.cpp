// Discovery and library memory on libusb. A device set is a snapshot of the
// adapters' paths, taken when the set is made: every present device whose
// sysfs descriptors make it a candidate and whose Microsoft OS descriptors
// name the adapters' class, and every device whose id is in TAMBER_USB_IDS.
// Only candidates are opened, and only to read those descriptors.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "adapter_probe.h"
#include "device_path.h"
#include "id_list.h"
#include "layer_hooks.h"
#include "libusb_state.h"
#include "ms_os_descriptors.h"
#include "sysfs_descriptors.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace {

using Bytes = std::vector<uint8_t>;

// Nothing changes the paths once class_devices has filled them in, so an index handed out by
// enum_interface keeps naming the same adapter for the life of the set.
struct Snapshot {
    std::vector<std::u16string> paths;
};

constexpr uint32_t detail_header_size = 8;  // as SP_DEVICE_INTERFACE_DETAIL_DATA_W on 64-bit Windows
// The path follows the 4-byte size field directly. The 8 stored in that field also counts the
// first path unit and padding, so it is not the offset of the path.
constexpr size_t detail_path_offset = 4;
// A probe request that gets no answer in this time is taken as no answer,
// so a misbehaving device cannot hang a scan.
constexpr unsigned probe_timeout_ms = 1000;
// Caps the total length a device claims for its BOS descriptor, and is the length asked for when
// reading the OS 1.0 properties.
constexpr uint16_t max_descriptor = 4096;

// Accepts the braced 38-character form and leaves `guid` untouched on failure. sscanf does not
// count %n in its result, hence 12 for eleven numbers and the closing character. The widths are
// upper limits, so a short group would still convert; the dash positions and `used` tie the groups
// to their places.
bool parse_guid(const char* text, Guid* guid) {
    unsigned long first = 0;
    unsigned second = 0, third = 0;
    unsigned rest[8] = {};
    char close = 0;
    int used = 0;
    if (text == nullptr || std::strlen(text) != 38 ||
        std::sscanf(text, "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c%n", &first, &second, &third, &rest[0],
                    &rest[1], &rest[2], &rest[3], &rest[4], &rest[5], &rest[6], &rest[7], &close,
                    &used) != 12 ||
        close != '}' || used != 38 || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
        text[24] != '-') {
        return false;
    }
    // The first three groups little-endian, as the GUID lies in memory.
    const uint8_t bytes[16] = {static_cast<uint8_t>(first),       static_cast<uint8_t>(first >> 8),
                               static_cast<uint8_t>(first >> 16), static_cast<uint8_t>(first >> 24),
                               static_cast<uint8_t>(second),      static_cast<uint8_t>(second >> 8),
                               static_cast<uint8_t>(third),       static_cast<uint8_t>(third >> 8),
                               static_cast<uint8_t>(rest[0]),     static_cast<uint8_t>(rest[1]),
                               static_cast<uint8_t>(rest[2]),     static_cast<uint8_t>(rest[3]),
                               static_cast<uint8_t>(rest[4]),     static_cast<uint8_t>(rest[5]),
                               static_cast<uint8_t>(rest[6]),     static_cast<uint8_t>(rest[7])};
    // A text that begins "{01020304-" is stored as 04 03 02 01, while the last eight bytes keep
    // the order they have in the text.
    std::memcpy(guid->bytes, bytes, sizeof bytes);
    return true;
}

// Compares the parsed bytes, not the text, so the case of the hexadecimal digits does not matter.
bool is_adapter_class(const Guid& guid) {
    Guid adapters{};
    parse_guid(TAMBER_DEVICE_INTERFACE_GUID, &adapters);
    return std::memcmp(adapters.bytes, guid.bytes, sizeof guid.bytes) == 0;
}

// libusb returns a negative code when the chain has more ports than the array holds, and such a
// device is skipped like a root hub. `location` is complete only when the result is true.
bool location_of(libusb_device* device, UsbLocation* location) {
    const int depth = libusb_get_port_numbers(device, location->ports, max_port_depth);
    if (depth <= 0) return false;  // a root hub, or no port chain known
    location->bus = libusb_get_bus_number(device);
    location->depth = static_cast<uint8_t>(depth);
    return true;
}

// Reads the copy the kernel keeps, so the device is neither opened nor sent a request. A file that
// cannot be opened gives no bytes.
Bytes sysfs_descriptors(const UsbLocation& location) {
    std::ifstream file("/sys/bus/usb/devices/" + sysfs_name(location) + "/descriptors", std::ios::binary);
    Bytes bytes;
    if (file) bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return bytes;
}

// A standard or vendor IN request of up to `length` bytes; empty on failure.
Bytes request(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length) {
    Bytes reply(length);
    const int got =
        libusb_control_transfer(handle, type, request, value, index, reply.data(), length, probe_timeout_ms);
    // A short answer is kept at the length received; an error code is negative and becomes an
    // empty reply.
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return reply;
}

// The view borrows the bytes, so the vector must outlive it. A temporary passed straight into a
// call lasts until the end of that full expression.
ByteView view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Looks for the class GUID by way of the BOS descriptor: its platform entry gives the vendor code
// and length with which the OS 2.0 descriptor set is then requested.
bool os20_names_adapters(libusb_device_handle* handle) {
    constexpr uint8_t get_descriptor = 6;
    constexpr uint16_t bos = 0x0F00;
    const Bytes head = request(handle, LIBUSB_ENDPOINT_IN, get_descriptor, bos, 0, 5);
    if (head.size() < 5) return false;
    // Bytes 2 and 3 of the header hold the total length, low byte first: 0x28 0x00 asks for 40
    // bytes next, and a claim of 0xFFFF is cut to 4096.
    const uint16_t total = std::min<uint16_t>(static_cast<uint16_t>(head[2] | head[3] << 8), max_descriptor);
    const auto platform =
        os20_platform(view(request(handle, LIBUSB_ENDPOINT_IN, get_descriptor, bos, 0, total)));
    if (!platform) return false;
    const Bytes set = request(handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR, platform->vendor_code,
                              0, os20_set_index, platform->set_length);
    return os20_set_names_guid(view(set), TAMBER_DEVICE_INTERFACE_GUID);
}

// The older scheme: a string descriptor at a fixed index yields the vendor code, and a vendor
// request with that code reads the properties of one interface.
bool os10_names_adapters(libusb_device_handle* handle, uint8_t interface_number) {
    constexpr uint8_t get_descriptor = 6;
    const Bytes string =
        request(handle, LIBUSB_ENDPOINT_IN, get_descriptor, 0x0300 | os10_string_index, 0, 255);
    const auto code = os10_vendor_code(view(string));
    if (!code) return false;
    // The interface number goes in the high byte of the value and the low byte stays 0, so
    // interface 2 sends 0x0200.
    const Bytes properties =
        request(handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE, *code,
                static_cast<uint16_t>(interface_number << 8), os10_properties_index, max_descriptor);
    return os10_properties_name_guid(view(properties), TAMBER_DEVICE_INTERFACE_GUID);
}

// Opens a candidate to read its OS descriptors. A device the user may not
// open cannot be recognised, and is left out.
bool names_adapters(libusb_device* device, uint8_t interface_number) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return false;
    // The 1.0 requests are sent only when the 2.0 ones did not name the class. A device silent on
    // the BOS header ends the 2.0 attempt after that one timeout.
    const bool named = os20_names_adapters(handle) || os10_names_adapters(handle, interface_number);
    libusb_close(handle);
    return named;
}

// Runs the checks from cheap to costly: a listed id is accepted without opening the device, and a
// device with no candidate interface is rejected without opening it.
bool is_adapter(libusb_device* device, const UsbLocation& location, const std::vector<UsbId>& ids) {
    const Bytes descriptors = sysfs_descriptors(location);
    const auto id = device_id(view(descriptors));
    if (id && id_listed(ids, *id)) return true;
    const auto candidate = candidate_interface(view(descriptors));
    if (!candidate) return false;
    {
        // An adapter this process holds is one it found before.
        lu::State& s = lu::state();
        // The enclosing block drops this lock before names_adapters runs, whose requests can each
        // wait a full second.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.device_at(format_device_path(location)) != nullptr) return true;
    }
    return names_adapters(device, *candidate);
}

// Ports compare as numbers and a hub sorts before what hangs on it: 1-2, 1-2.4, 1-9, 1-10. Only
// the first `depth` ports count.
bool before(const UsbLocation& a, const UsbLocation& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    return std::lexicographical_compare(a.ports, a.ports + a.depth, b.ports, b.ports + b.depth);
}

// The adapters present, in bus and port order, so that a scan lists them
// the same way each time.
std::vector<std::u16string> adapter_paths(libusb_context* context) {
    const std::vector<UsbId> ids = parse_id_list(std::getenv(id_list_variable));
    libusb_device** list = nullptr;
    // A negative count is an error: the loop then does not run, there is no list to free, and the
    // scan finds nothing.
    const ssize_t count = libusb_get_device_list(context, &list);
    std::vector<UsbLocation> found;
    for (ssize_t i = 0; i < count; ++i) {
        UsbLocation location;
        if (location_of(list[i], &location) && is_adapter(list[i], location, ids)) found.push_back(location);
    }
    // The 1 also drops the list's reference to each device. What is kept in `found` are plain
    // locations, which do not depend on the list.
    if (count >= 0) libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), before);
    std::vector<std::u16string> paths;
    for (const UsbLocation& location : found) {
        // Sorting is done on locations beforehand, so a name supplied by the hooks does not affect
        // the order.
        paths.push_back(listed_path(location));
    }
    return paths;
}

// The handle table stores untyped objects; asking for the device_set kind is what justifies the
// cast. Callers test the result for null.
Snapshot* snapshot_of(DeviceSet set) {
    return static_cast<Snapshot*>(handles::object(set.handle, handles::Kind::device_set));
}

uint32_t data_index(const InterfaceData* data) {
    uint32_t index;
    std::memcpy(&index, data->opaque, sizeof index);
    return index;
}

// The index comes back from the caller's memory, so it is checked against the snapshot again. The
// returned pointer is valid until destroy_device_set.
const std::u16string* member_path(DeviceSet set, const InterfaceData* data) {
    const Snapshot* snapshot = snapshot_of(set);
    if (snapshot == nullptr || data == nullptr) return nullptr;
    const uint32_t index = data_index(data);
    return index < snapshot->paths.size() ? &snapshot->paths[index] : nullptr;
}

// Bytes for the size field, the path and its terminator: "usb:1-2.4" has 9 units, so 4 + 2 * 10 =
// 24.
uint32_t block_size(const std::u16string& path) {
    return static_cast<uint32_t>(detail_path_offset + 2 * (path.size() + 1));
}

}  // namespace

// Matches by kernel name among the devices libusb lists, then applies the same test as a scan. A
// location that matches no device leaves the result false.
bool probe_adapter(const UsbLocation& location) {
    libusb_context* context = lu::acquire_context();
    if (context == nullptr) return false;
    const std::vector<UsbId> ids = parse_id_list(std::getenv(id_list_variable));
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool adapter = false;
    for (ssize_t i = 0; i < count; ++i) {
        UsbLocation at;
        if (location_of(list[i], &at) && sysfs_name(at) == sysfs_name(location)) {
            adapter = is_adapter(list[i], at, ids);
        }
    }
    // The list belongs to the context and must be freed before release_context, which may shut
    // libusb down.
    if (count >= 0) libusb_free_device_list(list, 1);
    lu::release_context();
    return adapter;
}

bool guid_from_string(const char* text, Guid* guid) { return guid != nullptr && parse_guid(text, guid); }

// A GUID other than the adapters' class still succeeds, with an empty set and without starting
// libusb.
bool class_devices(const Guid& guid, DeviceSet* set) {
    if (set == nullptr) return false;
    auto snapshot = std::make_unique<Snapshot>();
    if (is_adapter_class(guid)) {
        libusb_context* context = lu::acquire_context();
        if (context == nullptr) return false;
        snapshot->paths = adapter_paths(context);
        lu::release_context();
    }
    set->handle = handles::open(handles::Kind::device_set, snapshot.get());
    if (set->handle == nullptr) return false;
    // From here the handle owns the snapshot and destroy_device_set deletes it. Until the handle
    // exists the unique_ptr frees it on every early return.
    snapshot.release();
    return true;
}

void destroy_device_set(DeviceSet set) {
    Snapshot* snapshot = snapshot_of(set);
    if (snapshot == nullptr) return;
    // The handle is closed before the delete, so it does not stay in the table pointing at freed
    // memory.
    handles::close(set.handle, handles::Kind::device_set);
    delete snapshot;
}

// Callers count `index` up from 0 until no_more_items: with two paths, 0 and 1 are found and 2
// ends the walk. A bad set or null `data` is a failure instead.
EnumResult enum_interface(DeviceSet set, const Guid& guid, uint32_t index, InterfaceData* data) {
    const Snapshot* snapshot = snapshot_of(set);
    if (snapshot == nullptr || data == nullptr) return EnumResult::failed;
    if (!is_adapter_class(guid) || index >= snapshot->paths.size()) return EnumResult::no_more_items;
    // Clears the bytes the index does not cover, so the whole record has a defined value.
    std::memset(data->opaque, 0, sizeof data->opaque);
    std::memcpy(data->opaque, &index, sizeof index);
    return EnumResult::found;
}

bool detail_size(DeviceSet set, InterfaceData* data, uint32_t* size) {
    const std::u16string* path = member_path(set, data);
    if (path == nullptr || size == nullptr) return false;
    *size = block_size(*path);
    return true;
}

// The minimum leaves room for the full header even when a smaller size is asked for. The result
// may be null, which `detail` refuses.
void* alloc_detail(uint32_t size) { return std::malloc(std::max<uint32_t>(size, detail_header_size)); }

void free_detail(void* block) { std::free(block); }

// Fills a block of at least the size detail_size reported; a smaller one is refused before
// anything is written. `path` points into the block, so it outlives the set but not free_detail.
bool detail(DeviceSet set, InterfaceData* data, void* block, uint32_t size, const tamber_wchar** path) {
    const std::u16string* member = member_path(set, data);
    if (member == nullptr || block == nullptr || path == nullptr || size < block_size(*member)) return false;
    auto* raw = static_cast<unsigned char*>(block);
    std::memcpy(raw, &detail_header_size, sizeof detail_header_size);
    std::memcpy(raw + detail_path_offset, member->c_str(), 2 * (member->size() + 1));
    *path = reinterpret_cast<const tamber_wchar*>(raw + detail_path_offset);
    return true;
}

// The record starts zeroed and is given back through free_record.
void* alloc_record(size_t size) { return std::calloc(1, size); }

void free_record(void* record) { std::free(record); }

}  // namespace tamber::usb
