/*
 * Turns the id text into vendor and product numbers and looks a device's id up among them.
 * parse_id_list cuts the text at separators and hands the parts before and after the first colon
 * to read_hex16, keeping the pair only if both are valid.
 */
#include "id_list.h"

#include <cstring>

namespace tamber::usb {
namespace {

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == ';'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One to four hex digits, the whole of [begin, end).
bool read_hex16(const char* begin, const char* end, uint16_t* value) {
    if (end - begin < 1 || end - begin > 4) return false;
    unsigned number = 0;
    for (const char* c = begin; c != end; ++c) {
        const int digit = hex_value(*c);
        if (digit < 0) return false;
        number = number << 4 | static_cast<unsigned>(digit);
    }
    *value = static_cast<uint16_t>(number);
    return true;
}

}  // namespace

std::vector<UsbId> parse_id_list(const char* text) {
    std::vector<UsbId> ids;
    if (text == nullptr) return ids;
    const char* at = text;
    while (*at != 0) {
        while (*at != 0 && is_separator(*at)) ++at;
        const char* begin = at;
        while (*at != 0 && !is_separator(*at)) ++at;
        // Only separators were left, as after a trailing comma.
        if (begin == at) break;
        // Only the first colon splits: in "1:2:3" the product part is "2:3", which read_hex16
        // refuses at its colon, so the entry is dropped.
        const char* colon =
            static_cast<const char*>(std::memchr(begin, ':', static_cast<size_t>(at - begin)));
        UsbId id{};
        if (colon != nullptr && read_hex16(begin, colon, &id.vendor) &&
            read_hex16(colon + 1, at, &id.product)) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool id_listed(const std::vector<UsbId>& ids, UsbId id) {
    for (const UsbId& listed : ids) {
        if (listed.vendor == id.vendor && listed.product == id.product) return true;
    }
    return false;
}

}  // namespace tamber::usb
