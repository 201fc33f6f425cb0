// The test interface's handles, waits and text, shared by every build that
// exports it.
#include "tamber_emulator_shared.h"

#include "device_model.h"
#include "tamber_emulator.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace tamber::emu {

// The text must be non-null and zero-terminated. Decoding resumes at the byte that broke a
// sequence, so no valid character after it is lost: E2 82 41 gives U+FFFD, then 'A'.
std::u16string utf16_from_utf8(const char* text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        uint32_t lead = *s;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3, code = lead & 0x07;
        }
        ++s;
        for (size_t i = 0; i < extra; ++i, ++s) {
            // The terminating zero fails this test too, so a sequence cut off by the end of the
            // text is not read past it. The break leaves s on the offending byte.
            if ((*s & 0xC0) != 0x80) {
                code = 0xFFFD;
                break;
            }
            code = code << 6 | (*s & 0x3F);
        }
        // Two-byte forms need no check because their leads start at C2. E0 80 80 decodes to 0 and
        // is refused as overlong; F4 90 80 80 gives 0x110000, beyond Unicode; ED A0 80 gives the
        // surrogate 0xD800.
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
            // 0x200, give 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

void clear_process_logs() {
    usb::handles::clear_release_log();
    usb::events::clear_wait_log();
}

namespace {

// Compares sizes only; a reordered field would still pass.
static_assert(sizeof(tamber_emu_control) == sizeof(tamber::emu::ControlEntry), "control log entry");
static_assert(TAMBER_EMU_CONTROL_LOG_KEPT == tamber::emu::DeviceModel::ControlLog::bound,
              "control log bound");
static_assert(TAMBER_EMU_SENT_LOG_KEPT == tamber::emu::DeviceModel::SentLog::bound, "sent log bound");
static_assert(TAMBER_EMU_REPLY_MAX == sizeof(tamber_emu_control::data), "a set reply fits the control log");
static_assert(TAMBER_EMU_RELEASE_LOG_KEPT == tamber::usb::handles::release_log_bound, "release log bound");
static_assert(TAMBER_EMU_WAIT_LOG_KEPT == tamber::usb::events::wait_log_bound, "wait log bound");
static_assert(TAMBER_EMU_WAIT_TIMEOUT == tamber::usb::wait_timeout &&
                  TAMBER_EMU_WAIT_FAILED == tamber::usb::wait_failed,
              "wait results as the layer's");
// tamber_emu_release_log casts Kind straight to the public number, so the two lists must agree.
static_assert(TAMBER_EMU_HANDLE_FILE == int(tamber::usb::handles::Kind::file) &&
                  TAMBER_EMU_HANDLE_INTERFACE == int(tamber::usb::handles::Kind::usb_interface) &&
                  TAMBER_EMU_HANDLE_EVENT == int(tamber::usb::handles::Kind::event) &&
                  TAMBER_EMU_HANDLE_DEVICE_SET == int(tamber::usb::handles::Kind::device_set),
              "handle kinds as the table's");

}  // namespace

}  // namespace tamber::emu

extern "C" {

uint32_t tamber_emu_live_handles(void) { return tamber::usb::handles::live(); }

uint32_t tamber_emu_release_log(tamber_emu_release* out, uint32_t max) {
    tamber::usb::handles::Release kept[TAMBER_EMU_RELEASE_LOG_KEPT];
    uint32_t copied = 0;
    // A null out asks for no entries, so the caller still gets the total and the loop below does
    // not touch out.
    const uint64_t total = tamber::usb::handles::release_log(kept, out == nullptr ? 0 : max, &copied);
    for (uint32_t i = 0; i < copied; ++i) {
        out[i].kind = static_cast<uint32_t>(kept[i].kind);
        out[i].handle = const_cast<void*>(kept[i].handle);
    }
    // The 64-bit total stops at UINT32_MAX instead of wrapping to a small count.
    return tamber::emu::clamped(total);
}

uint32_t tamber_emu_wait_log(tamber_emu_wait* out, uint32_t max) {
    static_assert(sizeof(tamber_emu_wait) == sizeof(tamber::usb::events::WaitRecord), "wait record");
    tamber::usb::events::WaitRecord kept[TAMBER_EMU_WAIT_LOG_KEPT];
    uint32_t copied = 0;
    const uint64_t total = tamber::usb::events::wait_log(kept, out == nullptr ? 0 : max, &copied);
    for (uint32_t i = 0; i < copied; ++i) out[i] = {kept[i].timeout_ms, kept[i].result};
    return tamber::emu::clamped(total);
}

uint64_t tamber_emu_quiet_completions(void) { return tamber::usb::events::quiet_signals(); }

}  // extern "C"
