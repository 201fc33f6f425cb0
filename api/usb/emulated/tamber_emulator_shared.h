// The parts of the adapters' test interface that every build exporting it
// shares, whatever stands behind the adapters: the emulated platform or a
// umockdev testbed reached through libusb.
#ifndef TAMBER_EMULATED_TAMBER_EMULATOR_SHARED_H
#define TAMBER_EMULATED_TAMBER_EMULATOR_SHARED_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace tamber::emu {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string utf16_from_utf8(const char* text);

inline uint32_t clamped(uint64_t total) {
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Copies at most `max` of a bounded log's kept entries; returns its total.
template <typename Record, typename Log>
uint32_t copy_log(const Log& log, Record* out, uint32_t max) {
    const uint32_t n = out == nullptr ? 0 : std::min(max, log.kept());
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[i], &log.at(i), sizeof(Record));
    return clamped(log.total());
}

// The process-wide release and wait logs.
void clear_process_logs();

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_TAMBER_EMULATOR_SHARED_H
