#include "bus_timing.h"

#include <algorithm>

namespace tamber::emu {
namespace {

// From the start of frame to the end of the control field of a classic frame
// (SOF, identifier, RTR or SRR/IDE/RTR, reserved bits, DLC), or to BRS of an
// FD frame; then what follows the CRC (delimiter, ACK, EOF, interframe space).
constexpr uint32_t classic_header[2] = {19, 39};  // 11-bit, 29-bit identifier
constexpr uint32_t fd_header[2] = {17, 36};
constexpr uint32_t classic_crc = 15;
constexpr uint32_t trailer = 13;
// ESI and DLC; then the stuff count with its parity.
constexpr uint32_t fd_control = 5;
constexpr uint32_t fd_stuff_count = 4;

}  // namespace

FrameBits frame_bits(const tamber_frame& frame) {
    const bool extended = (frame.can_id & TAMBER_ID_EXTENDED) != 0;
    const bool fd = (frame.flags & TAMBER_FLAG_FD) != 0;
    static constexpr uint8_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    uint32_t bytes = frame.can_dlc < 16 ? lengths[frame.can_dlc] : TAMBER_FRAME_DATA_SIZE;
    if (!fd) bytes = (frame.can_id & TAMBER_ID_RTR) != 0 ? 0 : std::min<uint32_t>(bytes, 8);
    if (!fd) return {classic_header[extended] + 8 * bytes + classic_crc + trailer, 0};
    // CRC-17 up to 16 bytes, CRC-21 above, each with a fixed stuff bit every
    // four bits from the stuff count on.
    const uint32_t crc = bytes <= 16 ? 17 + 6 : 21 + 7;
    const uint32_t data_phase = fd_control + 8 * bytes + fd_stuff_count + crc;
    if ((frame.flags & TAMBER_FLAG_BRS) != 0) return {fd_header[extended] + trailer, data_phase};
    return {fd_header[extended] + data_phase + trailer, 0};
}

int64_t frame_duration_ns(const tamber_frame& frame, const ChannelRates& rates) {
    const FrameBits bits = frame_bits(frame);
    if (rates.nominal <= 0 || (bits.data > 0 && rates.data <= 0)) return 0;
    double seconds = bits.nominal / rates.nominal;
    if (bits.data > 0) seconds += bits.data / rates.data;
    // Also what no 64-bit count of nanoseconds could hold.
    if (!(seconds * 1e9 < static_cast<double>(max_frame_ns))) return max_frame_ns;
    return static_cast<int64_t>(seconds * 1e9 + 0.5);
}

uint64_t arbitration_key(const tamber_frame& frame) {
    const uint32_t id = frame.can_id & TAMBER_ID_MASK;
    const bool extended = (frame.can_id & TAMBER_ID_EXTENDED) != 0;
    const uint64_t remote = (frame.can_id & TAMBER_ID_RTR) != 0 ? 1 : 0;
    // Base identifier, then the bit after it (RTR, or SRR which is always
    // recessive), then IDE, then the identifier extension and its RTR.
    if (!extended) return (uint64_t{id & 0x7FF} << 22) | remote << 21;
    return (uint64_t{id >> 18} << 22) | uint64_t{1} << 21 | uint64_t{1} << 20 | uint64_t{id & 0x3FFFF} << 1 |
           remote;
}

Turn next_turn(const std::vector<Waiting>& heads, int64_t free_ns) {
    int64_t first = heads.front().ready_ns;
    for (const Waiting& w : heads) first = std::min(first, w.ready_ns);
    const int64_t start = std::max(free_ns, first);
    size_t best = heads.size();
    for (size_t i = 0; i < heads.size(); ++i) {
        if (heads[i].ready_ns > start) continue;
        if (best == heads.size() || heads[i].key < heads[best].key) best = i;
    }
    return {best, start};
}

}  // namespace tamber::emu
