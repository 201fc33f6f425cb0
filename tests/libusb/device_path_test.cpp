// Paths name a bus and port chain, one path per place.
#include "device_path.h"

#include <gtest/gtest.h>

namespace {

using namespace tamber::usb;

// The limit of 256 counts UTF-16 units, terminator included. A refused path gives an empty string,
// so callers look at ok to learn what happened.
std::u16string parse_and_format(const std::u16string& text, bool* ok) {
    UsbLocation location;
    *ok = parse_device_path(reinterpret_cast<const tamber_wchar*>(text.c_str()), 256, &location);
    return *ok ? format_device_path(location) : std::u16string();
}

// The samples reach the limits of the form: bus 255, a chain of seven ports and port numbers of
// several digits.
TEST(DevicePath, CanonicalPathsRoundTrip) {
    const char16_t* paths[] = {u"usb:1-1", u"usb:3-2.4", u"usb:255-1.2.3.4.5.6.7", u"usb:12-10.200"};
    for (const char16_t* path : paths) {
        bool ok = false;
        EXPECT_EQ(parse_and_format(path, &ok), path);
        EXPECT_TRUE(ok);
    }
}

// Each place has a single spelling, so leading zeros, upper case and trailing blanks are refused,
// as are bus or port 0, bus 256 and an eighth port. The flag starts out true, so a false one must
// have come from the parser.
TEST(DevicePath, AnythingElseIsRefused) {
    const char16_t* paths[] = {u"",         u"usb:",      u"usb:1",         u"usb:1-",
                               u"usb:1-2.", u"usb:0-1",   u"usb:1-0",       u"usb:01-1",
                               u"usb:1-02", u"usb:256-1", u"usb:1-2..3",    u"usb:1-1.2.3.4.5.6.7.8",
                               u"USB:1-1",  u"usb:1-1 ",  u"usb:1-1\u0661", u"\\\\?\\usb#1-1"};
    for (const char16_t* path : paths) {
        bool ok = true;
        parse_and_format(path, &ok);
        EXPECT_FALSE(ok) << std::string(path, path + std::char_traits<char16_t>::length(path));
    }
}

// The text is 9 units long. With a limit of 9 the terminator lies outside what may be read and the
// path is refused; with 10 it is found.
TEST(DevicePath, UnterminatedWithinTheLimitIsRefused) {
    const std::u16string path = u"usb:1-2.3";
    UsbLocation location;
    EXPECT_FALSE(
        parse_device_path(reinterpret_cast<const tamber_wchar*>(path.data()), path.size(), &location));
    EXPECT_TRUE(
        parse_device_path(reinterpret_cast<const tamber_wchar*>(path.data()), path.size() + 1, &location));
    EXPECT_EQ(sysfs_name(location), "1-2.3");
}

}  // namespace
