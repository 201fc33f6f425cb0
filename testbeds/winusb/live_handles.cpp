// The handles an open holds, counted as the process's kernel objects: its
// events, its file handles on adapter nodes, and the testbed's own
// interface handles. SetupAPI's device sets are no kernel objects under
// wine, so they are not among them.
#include <winternl.h>

#include <vector>

#include "testbed.h"

namespace tamber::winusb_testbed {

namespace {

constexpr ULONG system_handle_information = 16;

struct HandleEntry {
    ULONG owner;
    UCHAR type;
    UCHAR flags;
    USHORT value;
    PVOID object;
    ULONG access;
};

struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};

std::wstring type_of(HANDLE handle) {
    alignas(8) unsigned char buffer[512];
    ULONG length = 0;
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) != 0) return {};
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

}  // namespace

uint32_t live_kernel_handles() {
    std::vector<unsigned char> buffer(1 << 16);
    ULONG needed = 0;
    NTSTATUS status;
    while (
        (status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(system_handle_information),
                                           buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
        static_cast<NTSTATUS>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(buffer.size() * 2);
    }
    if (status != 0) return 0;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG self = GetCurrentProcessId();
    uint32_t live = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        const HandleEntry& entry = table->entries[i];
        if (entry.owner != self) continue;
        const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entry.value));
        const std::wstring type = type_of(handle);
        if (type == L"Event") {
            ++live;
        } else if (type == L"File" && !serial_of_node(handle).empty()) {
            ++live;
        }
    }
    return live;
}

}  // namespace tamber::winusb_testbed
