// tamber-udev-probe <kernel name>, run by udev as root for each USB device
// added: exits 0 when the device at that place ("1-2.4") is an adapter, so
// that the rule grants the logged-in user access to it and to nothing else.
#include <string>

#include "adapter_probe.h"
#include "device_path.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::u16string path = u"usb:";
    for (const char* c = argv[1]; *c != 0; ++c) path += static_cast<char16_t>(static_cast<unsigned char>(*c));
    tamber::usb::UsbLocation location;
    if (!tamber::usb::parse_device_path(reinterpret_cast<const tamber_wchar*>(path.c_str()), path.size() + 1,
                                        &location)) {
        return 1;
    }
    return tamber::usb::probe_adapter(location) ? 0 : 1;
}
