// A log that keeps only its newest entries and counts all of them, so a
// process that runs for hours on emulated adapters stays flat while tests
// still read exact totals. Storage grows up to the bound and is then reused:
// nothing is allocated per entry once the bound is reached.
//
// Not locked: its owner serialises access.
#ifndef TAMBER_USB_COMMON_BOUNDED_LOG_H
#define TAMBER_USB_COMMON_BOUNDED_LOG_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tamber::usb {

template <typename Entry, uint32_t Bound>
class BoundedLog {
  public:
    static_assert(Bound > 0, "a log keeps at least one entry");
    static constexpr uint32_t bound = Bound;

    void push(const Entry& entry) {
        if (entries_.size() < Bound) {
            entries_.push_back(entry);
        } else {
            entries_[static_cast<size_t>(total_ % Bound)] = entry;
        }
        ++total_;
    }

    // Entries pushed since the last clear, kept or not.
    uint64_t total() const { return total_; }
    uint32_t kept() const { return static_cast<uint32_t>(entries_.size()); }

    // The i-th kept entry, oldest first (i below kept()).
    const Entry& at(uint32_t i) const {
        const uint64_t first = total_ - entries_.size();
        return entries_[static_cast<size_t>((first + i) % Bound)];
    }

    // Copies up to `max` kept entries, oldest first; returns how many.
    uint32_t copy(Entry* out, uint32_t max) const {
        const uint32_t n = out == nullptr ? 0 : std::min(max, kept());
        for (uint32_t i = 0; i < n; ++i) out[i] = at(i);
        return n;
    }

    void clear() {
        entries_.clear();
        total_ = 0;
    }

  private:
    std::vector<Entry> entries_;
    uint64_t total_ = 0;
};

}  // namespace tamber::usb

#endif  // TAMBER_USB_COMMON_BOUNDED_LOG_H
