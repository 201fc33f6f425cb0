// A small lock-free table: the open and close of one record may run on the
// application's thread while a listener thread reads from another record, so
// entries are claimed and released with atomic operations. Each entry's
// position is written only by the one thread reading that record.
#include "read_order.h"

#include <atomic>

namespace tamber::read_order {

struct Entry {
    std::atomic<const tamber_device*> key{nullptr};
    std::atomic<uint8_t> next{0};
};

namespace {

Entry table[capacity];

Entry* lookup(const tamber_device* device) {
    for (Entry& entry : table) {
        if (entry.key.load(std::memory_order_acquire) == device) return &entry;
    }
    return nullptr;
}

}  // namespace

void track(const tamber_device* device) {
    if (device == nullptr) return;
    Entry* entry = lookup(device);
    for (uint32_t i = 0; entry == nullptr && i < capacity; ++i) {
        const tamber_device* empty = nullptr;
        if (table[i].key.compare_exchange_strong(empty, device, std::memory_order_acq_rel)) entry = &table[i];
    }
    if (entry != nullptr) entry->next.store(0, std::memory_order_relaxed);
}

void forget(const tamber_device* device) {
    if (device == nullptr) return;
    if (Entry* entry = lookup(device)) {
        entry->next.store(0, std::memory_order_relaxed);
        entry->key.store(nullptr, std::memory_order_release);
    }
}

Entry* find(const tamber_device* device) { return device == nullptr ? nullptr : lookup(device); }

uint32_t next(const Entry* entry) { return entry->next.load(std::memory_order_relaxed); }

void collected(Entry* entry, uint32_t slot) {
    entry->next.store(static_cast<uint8_t>((slot + 1) % TAMBER_RX_SLOTS), std::memory_order_relaxed);
}

}  // namespace tamber::read_order
