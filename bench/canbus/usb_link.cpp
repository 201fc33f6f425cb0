#include "usb_link.h"

#include "tamber_emulator.h"

namespace tamber_bench {
namespace {

// The link given for one measure and instant again afterwards, as every
// other measure of the run counts on.
class LinkSet {
  public:
    explicit LinkSet(const Link& link) : set(tamber_emu_set_usb_link(link.mode) == 1) {}
    ~LinkSet() { tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_INSTANT); }
    LinkSet(const LinkSet&) = delete;
    LinkSet& operator=(const LinkSet&) = delete;
    const bool set;
};

}  // namespace

const std::vector<BusRow>& busRows() {
    static const std::vector<BusRow> rows = {
        {"classic8_1M", 8, false, 1000000, 0},
        {"fd8_500k_5M", 8, true, 500000, 5000000},
        {"fd64_1M_8M", 64, true, 1000000, 8000000},
    };
    return rows;
}

const std::vector<Link>& links() {
    static const std::vector<Link> list = {
        {"instant", TAMBER_EMU_USB_LINK_INSTANT},
        {"highspeed", TAMBER_EMU_USB_LINK_HIGHSPEED},
    };
    return list;
}

FloodResult linkFlood(const BusRow& row, const Link& link, uint64_t frames) {
    const LinkSet set(link);
    if (!set.set) return {};
    const Peer& ours = peers().front();
    Pair pair;
    pair.sender = connected(ours.plugin, ours.sender, row.fd, row.bitRate, row.dataBitRate);
    pair.receiver = connected(ours.plugin, ours.receiver, row.fd, row.bitRate, row.dataBitRate);
    if (!pair.sender || !pair.receiver) {
        disconnectPair(pair);
        return {};
    }
    std::vector<QCanBusFrame> numbered = numberedFrames(frames, row.payload);
    // FD frames of 8 bytes too, with the data phase's rate.
    for (QCanBusFrame& frame : numbered) {
        frame.setFlexibleDataRateFormat(row.fd);
        frame.setBitrateSwitch(row.fd);
    }
    const FloodResult result = floodAtOnce(pair, numbered);
    disconnectPair(pair);
    return result;
}

BurstResult linkBlock(const Link& link) {
    const LinkSet set(link);
    if (!set.set) return {};
    return burst(peers().front(), kBlockFrames, kBlockBitRate);
}

double blockBusMs() {
    // A classic 8-byte frame with an 11-bit identifier holds the bus for
    // 47 + 64 bits, interframe space included, without dynamic stuff bits.
    return double(kBlockFrames) * (47 + 64) / kBlockBitRate * 1e3;
}

}  // namespace tamber_bench
