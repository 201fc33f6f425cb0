// An adapter as wine's SetupAPI and CreateFileW find one: its device
// instance under Enum\USB, its interface under DeviceClasses with the device
// path and the Linked flag that makes it present, and a node file where wine
// resolves the device path (dosdevices\<the path after \\?\, lower case>).
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "tamber.h"
#include "testbed.h"

namespace tamber::winusb_testbed {

namespace {

const wchar_t vid_pid[] = L"VID_1209&PID_0001";
const wchar_t enum_root[] = L"SYSTEM\\CurrentControlSet\\Enum\\";
const wchar_t classes_root[] = L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
// Any class will do for discovery; without one the interface is skipped.
const wchar_t usb_device_class[] = L"{88bae032-5a81-49f0-bc3d-a4ff138216d6}";

std::wstring widen(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

std::wstring guid() { return widen(TAMBER_DEVICE_INTERFACE_GUID); }

std::wstring classes_key() { return classes_root + guid(); }

std::wstring interface_key(const std::wstring& serial) {
    return classes_key() + L"\\##?#USB#" + vid_pid + L"#" + serial + L"#" + guid();
}

bool set_string(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(), bytes) ==
           ERROR_SUCCESS;
}

bool set_dword(const std::wstring& key, const wchar_t* name, DWORD value) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value) ==
           ERROR_SUCCESS;
}

bool make_key(const std::wstring& key) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

// The prefix's dosdevices folder as a Unix path, found from drive C:.
std::string dosdevices() {
    using UnixName = char*(CDECL*)(const WCHAR*);
    // Through void*: a FARPROC has no parameters to match.
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return {};
    char* drive_c = unix_name(L"C:\\");  // <prefix>/dosdevices/c:/
    if (drive_c == nullptr) return {};
    std::string path = drive_c;
    HeapFree(GetProcessHeap(), 0, drive_c);
    const size_t end = path.rfind("/c:/");
    return end == std::string::npos ? std::string{} : path.substr(0, end + 1);
}

std::string utf8(const std::wstring& text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

// The link wine resolves the device path through, made by ln(1): no Win32
// call makes a Unix symbolic link. Relative, so a copy of the prefix keeps it.
bool link_node(const std::wstring& node_name, const std::wstring& serial) {
    using Spawn = LONG(CDECL*)(char* const argv[], int wait);
    const auto spawn = reinterpret_cast<Spawn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "__wine_unix_spawnvp")));
    const std::string folder = dosdevices();
    if (spawn == nullptr || folder.empty() || node_name.empty()) return false;
    std::string ln = "/bin/ln", flags = "-sfn";
    std::string target = "../drive_c/tamber/" + utf8(serial) + "/node";
    std::string link = folder + utf8(node_name);
    char* const argv[] = {ln.data(), flags.data(), target.data(), link.data(), nullptr};
    return spawn(argv, 1) == 0;
}

std::wstring folder_of(const std::wstring& serial, const wchar_t* suffix) {
    return L"C:\\tamber\\" + serial + suffix;
}

}  // namespace

std::wstring serial_of(uint32_t number) {
    wchar_t text[16];
    swprintf(text, 16, L"TB%08u", number);
    return text;
}

std::wstring generated_path(uint32_t number) {
    return L"\\\\?\\usb#emulated#" + std::to_wstring(number) + L"#" + guid();
}

std::wstring node_name_of(const std::wstring& path) {
    const std::wstring prefix = L"\\\\?\\";
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    std::wstring name = path.substr(prefix.size());
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) return {};
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

// Wine's SetupAPI makes the device path from the instance ID ("\\?\" and
// the ID with '#' for '\\', then '#' and the class GUID, in lower case), so
// a path of that form names its own instance; any other gets one of the
// testbed's from the serial, and is listed under that instance's path.
std::wstring instance_for(const std::wstring& path, const std::wstring& serial) {
    const std::wstring name = node_name_of(path);
    const std::wstring suffix = L"#" + guid();
    const size_t end = name.size() >= suffix.size() ? name.size() - suffix.size() : 0;
    std::wstring rest = end > 0 && name.compare(end, suffix.size(), suffix) == 0 ? name.substr(0, end) : L"";
    const size_t first = rest.find(L'#');
    const size_t second = first == std::wstring::npos ? first : rest.find(L'#', first + 1);
    const bool three_parts = second != std::wstring::npos && first > 0 && second > first + 1 &&
                             second + 1 < rest.size() && rest.find(L'#', second + 1) == std::wstring::npos;
    if (three_parts && name == path.substr(4)) {
        rest[first] = L'\\';
        rest[second] = L'\\';
        return rest;
    }
    return std::wstring(L"USB\\") + vid_pid + L"\\" + serial;
}

std::wstring listed_path(const std::wstring& instance) {
    std::wstring tail = instance + L"#" + guid();
    for (wchar_t& c : tail) c = c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c));
    return L"\\\\?\\" + tail;
}

bool register_adapter(const std::wstring& serial, const std::wstring& instance, const std::wstring& path) {
    const std::wstring device = enum_root + instance;
    const std::wstring iface = interface_key(serial);
    return make_key(device) && set_string(device, L"ClassGUID", usb_device_class) && make_key(iface) &&
           set_string(iface, L"DeviceInstance", instance) && make_key(iface + L"\\#") &&
           set_string(iface + L"\\#", L"SymbolicLink", path) && make_key(iface + L"\\#\\Control") &&
           set_dword(iface + L"\\#\\Control", L"Linked", 1);
}

void unregister_adapter(const std::wstring& serial, const std::wstring& instance) {
    // Unlinked first: the next scan misses it even before the keys go.
    set_dword(interface_key(serial) + L"\\#\\Control", L"Linked", 0);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, interface_key(serial).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (enum_root + instance).c_str());
}

void unregister_all() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, classes_key().c_str()); }

bool create_node(const std::wstring& serial, const std::vector<std::wstring>& node_names) {
    CreateDirectoryW(L"C:\\tamber", nullptr);
    if (!CreateDirectoryW(folder_of(serial, L"").c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    HANDLE node = CreateFileW((folder_of(serial, L"") + L"\\node").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (node == INVALID_HANDLE_VALUE) return false;
    CloseHandle(node);
    bool linked = true;
    for (const std::wstring& name : node_names) linked = link_node(name, serial) && linked;
    return linked;
}

// Wine refuses to delete or rename a file that a handle without
// FILE_SHARE_DELETE holds, as the library's does; it renames the folder
// around it all the same, and the link then leads nowhere.
void move_node(const std::wstring& serial, bool present) {
    const std::wstring here = folder_of(serial, L""), away = folder_of(serial, L".away");
    if (present) {
        MoveFileW(away.c_str(), here.c_str());
    } else {
        MoveFileW(here.c_str(), away.c_str());
    }
}

std::wstring serial_of_node(HANDLE file) {
    wchar_t path[1024];
    const DWORD length = GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 1024) return {};
    std::wstring name(path, length);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    // ...\TAMBER\<serial>\NODE, or its folder moved away
    const std::wstring tail = L"\\NODE";
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return {};
    name.resize(name.size() - tail.size());
    const size_t slash = name.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash < 7 || name.compare(slash - 7, 7, L"\\TAMBER") != 0) return {};
    std::wstring serial = name.substr(slash + 1);
    const size_t dot = serial.find(L'.');
    return dot == std::wstring::npos ? serial : serial.substr(0, dot);
}

}  // namespace tamber::winusb_testbed
