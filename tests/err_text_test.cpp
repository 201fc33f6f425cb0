// The library's own additions: a text for every error code, and its version.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "err_codes.h"
#include "tamber.h"

namespace {

struct Code {
    const char* name;
    tamber_err value;
};

// Every TAMBER_ERR_* that tamber.h declares, listed from it by the build.
#define TAMBER_TEST_CODE(name) {#name, name},
const Code codes[] = {TAMBER_TEST_ERR_CODES(TAMBER_TEST_CODE)};
#undef TAMBER_TEST_CODE

const char unknown[] = "unknown error code";

TEST(ErrText, EveryCodeOfTheHeaderHasATextOfItsOwn) {
    ASSERT_EQ(std::size(codes), 33u) << "the header's codes were not all found";
    std::set<std::string> seen;
    for (const Code& code : codes) {
        SCOPED_TRACE(code.name);
        const char* text = tamber_err_text(code.value);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, unknown);
        EXPECT_GT(std::strlen(text), 5u);
        EXPECT_TRUE(seen.insert(text).second) << "shared with another code: " << text;
        // Static: the same text at the same place on every call.
        EXPECT_EQ(tamber_err_text(code.value), text);
    }
    EXPECT_STREQ(tamber_err_text(TAMBER_ERR_OK), "no error");
    EXPECT_STREQ(tamber_err_text(TAMBER_ERR_SEND_FRAME), "the adapter refused the frame");
    EXPECT_STREQ(tamber_err_text(TAMBER_ERR_NO_PERMISSION),
                 "no permission to open the adapter (is the udev rule installed?)");
}

TEST(ErrText, AnyOtherValueIsAnUnknownCode) {
    // The gaps in the numbering, the first value past the last code, and
    // values no code comes near.
    const int others[] = {18, 26, 31, 36, -1, 0x7FFFFFFF, static_cast<int>(0x80000000u)};
    for (const int value : others) {
        SCOPED_TRACE(value);
        const char* text = tamber_err_text(static_cast<tamber_err>(value));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, unknown);
    }
}

TEST(Version, IsTheProjectVersionInTheHeaderAndTheLibrary) {
    const std::string project = TAMBER_TEST_PROJECT_VERSION;
    const std::string header = std::to_string(TAMBER_VERSION_MAJOR) + "." +
                               std::to_string(TAMBER_VERSION_MINOR) + "." +
                               std::to_string(TAMBER_VERSION_PATCH);
    EXPECT_EQ(header, project);
    const uint32_t v = tamber_version();
    const std::string library =
        std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
    EXPECT_EQ(library, project);
    EXPECT_EQ(v, (uint32_t{TAMBER_VERSION_MAJOR} << 16) | (uint32_t{TAMBER_VERSION_MINOR} << 8) |
                     uint32_t{TAMBER_VERSION_PATCH});
}

}  // namespace
