// Hostile bytes into the parsers of what a USB device or sysfs hands the
// libusb layer: the first byte picks the parser, the rest is its input. Any
// out-of-bounds read, hang or broken property is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_path.h"
#include "fuzz_input.h"
#include "id_list.h"
#include "ms_os_descriptors.h"
#include "sysfs_descriptors.h"

namespace {

using namespace tamber::usb;

const char* const guid = "{c15b4308-0d88-11e6-b3ea-6057189e6443}";

// A parsed path is written back exactly as it came: one path per place.
void check_path(const uint8_t* bytes, size_t size) {
    std::vector<tamber_wchar> path(size / 2 + 1, 0);
    for (size_t i = 0; i < size / 2; ++i)
        path[i] = static_cast<tamber_wchar>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    UsbLocation location;
    if (!parse_device_path(path.data(), path.size(), &location)) return;
    const std::u16string written = format_device_path(location);
    TAMBER_FUZZ_CHECK(location.depth >= 1 && location.depth <= max_port_depth);
    TAMBER_FUZZ_CHECK(written == std::u16string(path.begin(), path.begin() + written.size()) &&
                      path[written.size()] == 0);
}

void check_id_list(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    // Each pair takes at least three characters and one separator between.
    TAMBER_FUZZ_CHECK(parse_id_list(text.c_str()).size() <= (text.size() + 1) / 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tamber_fuzz::Input input(data, size);
    const uint8_t parser = input.byte();
    size_t length = 0;
    const uint8_t* bytes = input.take(size, &length);
    const ByteView view{bytes, length};
    switch (parser % 6) {
        case 0: {
            const auto platform = os20_platform(view);
            if (platform) TAMBER_FUZZ_CHECK(length >= 33);  // BOS header and one whole capability
            break;
        }
        case 1:
            (void)os20_set_names_guid(view, guid);
            break;
        case 2:
            (void)os10_vendor_code(view);
            (void)os10_properties_name_guid(view, guid);
            break;
        case 3:
            // A candidate always has a device descriptor to take its id from.
            if (candidate_interface(view)) TAMBER_FUZZ_CHECK(device_id(view).has_value());
            break;
        case 4:
            check_path(bytes, length);
            break;
        default:
            check_id_list(bytes, length);
            break;
    }
    return 0;
}
