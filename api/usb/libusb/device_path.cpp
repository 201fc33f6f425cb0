/*
 * Converts between a UsbLocation and its 16-bit path text. Formatting prepends the prefix to
 * sysfs_name; parsing checks the prefix, then reads the bus and the ports, and writes the caller's
 * location only once the entire text has been accepted.
 */
#include "device_path.h"

namespace tamber::usb {
namespace {

constexpr char16_t prefix[] = u"usb:";
constexpr size_t prefix_length = 4;

// A decimal from 1 to 255 without leading zeros, so that each location has
// exactly one path.
bool read_number(const tamber_wchar* text, size_t end, size_t* at, uint8_t* value) {
    unsigned number = 0;
    const size_t start = *at;
    while (*at < end && text[*at] >= '0' && text[*at] <= '9') {
        number = number * 10 + (text[*at] - '0');
        // Tested after each digit, so a long run of digits cannot overflow `number`: "2569"
        // already fails at 256.
        if (number > 255) return false;
        ++*at;
    }
    if (*at == start || number == 0 || (text[start] == '0')) return false;
    *value = static_cast<uint8_t>(number);
    return true;
}

}  // namespace

std::string sysfs_name(const UsbLocation& location) {
    std::string name = std::to_string(location.bus);
    for (size_t i = 0; i < location.depth && i < max_port_depth; ++i) {
        name += i == 0 ? '-' : '.';
        name += std::to_string(location.ports[i]);
    }
    return name;
}

std::u16string format_device_path(const UsbLocation& location) {
    std::u16string path(prefix);
    for (const char c : sysfs_name(location)) path += static_cast<char16_t>(c);
    return path;
}

bool parse_device_path(const tamber_wchar* path, size_t max_units, UsbLocation* location) {
    if (path == nullptr || location == nullptr) return false;
    size_t end = 0;
    while (end < max_units && path[end] != 0) ++end;
    // Reaching `max_units` means no terminator was found within the limit.
    if (end == max_units || end < prefix_length) return false;
    for (size_t i = 0; i < prefix_length; ++i) {
        if (path[i] != prefix[i]) return false;
    }
    UsbLocation parsed;
    size_t at = prefix_length;
    if (!read_number(path, end, &at, &parsed.bus) || at == end || path[at] != '-') return false;
    do {
        ++at;  // past '-' or '.'
        // The depth test comes first, so an eighth port is refused before anything is written past
        // the end of `ports`.
        if (parsed.depth == max_port_depth || !read_number(path, end, &at, &parsed.ports[parsed.depth])) {
            return false;
        }
        ++parsed.depth;
    } while (at < end && path[at] == '.');
    if (at != end) return false;
    *location = parsed;
    return true;
}

}  // namespace tamber::usb
