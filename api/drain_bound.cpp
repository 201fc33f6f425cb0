// The one rule by which every front end bounds its wait for outstanding
// echoes at close; see tamber_frame_drain_bound_ms in tamber.h.
#include <cstdint>
#include <limits>

#include "tamber.h"

namespace {

// The longest frame with worst-case stuffing, in nominal bit times: an
// extended classic frame of 8 bytes, and a 64-byte FD frame that does not
// switch rate (a rate switch only shortens it).
constexpr uint64_t longest_classic_bits = 160;
constexpr uint64_t longest_fd_bits = 750;

}  // namespace

extern "C" {

uint32_t tamber_frame_drain_bound_ms(uint32_t frames, uint32_t bitrate, tamber_bool fd) {
    const uint64_t rate = bitrate < TAMBER_DRAIN_MIN_BITRATE ? TAMBER_DRAIN_MIN_BITRATE : bitrate;
    const uint64_t bits = uint64_t{frames} * (fd ? longest_fd_bits : longest_classic_bits);
    // Rounded up, so that one frame at a high rate still counts a millisecond.
    const uint64_t ms = (bits * 1000 + rate - 1) / rate + TAMBER_DRAIN_MARGIN_MS;
    const uint64_t most = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms < most ? ms : most);
}

}  // extern "C"
