// Discovery on Windows: SetupAPI's device-interface enumeration.
#include <objbase.h>
#include <setupapi.h>
#include <windows.h>

#include <cstring>

#include "usb/usb.h"

namespace tamber::usb {

// Finds the present device interfaces of one class GUID and gets the path of each. class_devices
// opens a set, and enum_interface is then called with an index rising from 0 until it reports
// no_more_items. For each record found, detail_size gives the byte count, alloc_detail a block of
// that size, and detail fills the block and hands back the path. No state is kept here between
// calls: the caller holds the set, the records and the blocks, and releases them through
// destroy_device_set and free_detail.
static_assert(sizeof(Guid) == sizeof(GUID), "the GUID is carried byte for byte");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "the interface data record of 64-bit Windows");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(InterfaceData::opaque) &&
                  alignof(SP_DEVICE_INTERFACE_DATA) <= alignof(InterfaceData),
              "InterfaceData holds an SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "the detail block header of 64-bit Windows");
static_assert(sizeof(DeviceSet::handle) == sizeof(HDEVINFO), "DeviceSet holds the HDEVINFO");

namespace {

// Longer than any GUID text in braces.
constexpr size_t guid_text_capacity = 64;

GUID to_guid(const Guid& guid) {
    GUID value;
    std::memcpy(&value, guid.bytes, sizeof value);
    return value;
}

// SetupAPI fills and reads the record by value between calls, so it is
// carried in the opaque block as plain bytes.
SP_DEVICE_INTERFACE_DATA load(const InterfaceData* data) {
    SP_DEVICE_INTERFACE_DATA record;
    std::memcpy(&record, data->opaque, sizeof record);
    return record;
}

void store(InterfaceData* data, const SP_DEVICE_INTERFACE_DATA& record) {
    std::memcpy(data->opaque, &record, sizeof record);
}

}  // namespace

bool guid_from_string(const char* text, Guid* guid) {
    wchar_t wide[guid_text_capacity];
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Widening byte by byte is right only for ASCII, so other bytes are refused. The length
        // test keeps one element for the terminator: 63 characters fit, a 64th fails at i = 63.
        if (c > 0x7F || i + 1 == guid_text_capacity) return false;
        wide[i] = static_cast<wchar_t>(c);
    }
    wide[i] = L'\0';
    GUID value;
    if (CLSIDFromString(wide, &value) != NOERROR) return false;
    std::memcpy(guid->bytes, &value, sizeof value);
    return true;
}

bool class_devices(const Guid& guid, DeviceSet* set) {
    const GUID value = to_guid(guid);
    HDEVINFO info = SetupDiGetClassDevsW(&value, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (info == INVALID_HANDLE_VALUE) return false;
    set->handle = info;
    return true;
}

void destroy_device_set(DeviceSet set) { SetupDiDestroyDeviceInfoList(set.handle); }

EnumResult enum_interface(DeviceSet set, const Guid& guid, uint32_t index, InterfaceData* data) {
    const GUID value = to_guid(guid);
    SP_DEVICE_INTERFACE_DATA record{};
    // SetupAPI checks cbSize to tell the record's version, and the enumeration fails if it is not
    // set beforehand.
    record.cbSize = sizeof record;
    if (!SetupDiEnumDeviceInterfaces(set.handle, nullptr, &value, index, &record)) {
        return GetLastError() == ERROR_NO_MORE_ITEMS ? EnumResult::no_more_items : EnumResult::failed;
    }
    store(data, record);
    return EnumResult::found;
}

bool detail_size(DeviceSet set, InterfaceData* data, uint32_t* size) {
    SP_DEVICE_INTERFACE_DATA record = load(data);
    DWORD required = 0;
    // With no buffer the expected outcome is failure with ERROR_INSUFFICIENT_BUFFER, which leaves
    // the needed byte count in required; success would give no size to use.
    if (SetupDiGetDeviceInterfaceDetailW(set.handle, &record, nullptr, 0, &required, nullptr)) return false;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    *size = required;
    return true;
}

// LMEM_FIXED makes the result a plain pointer, null on failure; the bytes are not zeroed.
void* alloc_detail(uint32_t size) { return LocalAlloc(LMEM_FIXED, size); }

void free_detail(void* block) { LocalFree(block); }

bool detail(DeviceSet set, InterfaceData* data, void* block, uint32_t size, const tamber_wchar** path) {
    // The header alone must fit before anything is written into the block.
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return false;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block);
    // This is the fixed header's size, 8, not the block's; the block's full length goes in
    // separately as size.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVICE_INTERFACE_DATA record = load(data);
    DWORD required = 0;
    // On success the path points into block, so it is valid only until free_detail.
    if (!SetupDiGetDeviceInterfaceDetailW(set.handle, &record, detail, size, &required, nullptr))
        return false;
    *path = detail->DevicePath;
    return true;
}

}  // namespace tamber::usb
