/*
 * Hands out pointer-sized handles that pack a table index, a kind and a serial number, and tells a
 * live handle from a stale one by comparing its serial with the one in the entry. open() and
 * close() change the entries, the free list, the counters and the release log under one mutex.
 * Lookups go through live_entry() without that lock, so the serial is what publishes an entry: it
 * is written last on open and cleared first on close.
 */
#include "usb/common/handle_table.h"

#include <atomic>
#include <mutex>

#include "usb/common/bounded_log.h"

namespace tamber::usb::handles {
namespace {

// Handle value: serial << serial_shift | index << kind_bits | kind. The
// serial starts at 1, so no handle is null.
constexpr uintptr_t kind_bits = 2;
constexpr uintptr_t index_bits = 13;
// If the first handle opened is an event, it has serial 1, index 0 and kind 2, so its value is 1
// << 15 | 2 = 32770.
constexpr uintptr_t serial_shift = kind_bits + index_bits;
static_assert(uint32_t{1} << kind_bits >= kind_count, "kinds fit their bits");
static_assert(uint32_t{1} << index_bits == capacity, "indices fit their bits");

struct Entry {
    // 0 while free. Written under the lock, read by lookups without it: the
    // kind and object are stored before the serial is published.
    std::atomic<uintptr_t> serial{0};
    std::atomic<Kind> kind{Kind::file};
    std::atomic<void*> object{nullptr};
    // Link in the free list, meaningful only while the entry is free; used only under the lock.
    uint32_t next_free = no_index;
};

struct Table {
    std::mutex mutex;
    Entry entries[capacity];
    uint32_t free_head = no_index;
    uint32_t unused = 0;  // entries never opened start here
    uintptr_t next_serial = 1;
    std::atomic<uint32_t> live[kind_count] = {};
    BoundedLog<Release, release_log_bound> releases;
};

// Never destroyed, so handles closed during static destruction still find it.
Table& table() {
    static Table* const instance = new Table();
    return *instance;
}

uintptr_t value_of(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// The entry `handle` names while it is live and of `kind`, else null.
Entry* live_entry(Table& t, const void* handle, Kind kind, uint32_t* at) {
    const uintptr_t value = value_of(handle);
    const uint32_t i = static_cast<uint32_t>(value >> kind_bits & (capacity - 1));
    const uintptr_t serial = value >> serial_shift;
    // Besides null and wrongly kinded handles, this stops serial 0 from matching a free entry,
    // whose stored serial is also 0.
    if (serial == 0 || (value & ((1u << kind_bits) - 1)) != static_cast<uintptr_t>(kind)) return nullptr;
    Entry& entry = t.entries[i];
    // The acquire load pairs with the release store in open(), so a matching serial means the kind
    // and object stored before it are visible.
    if (entry.serial.load(std::memory_order_acquire) != serial) return nullptr;
    if (entry.kind.load(std::memory_order_relaxed) != kind) return nullptr;
    if (at != nullptr) *at = i;
    return &entry;
}

}  // namespace

void* open(Kind kind, void* object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t i = t.free_head;
    // Closed entries are reused first, the latest closed before the others; untouched ones are
    // taken only when the free list is empty.
    if (i != no_index) {
        t.free_head = t.entries[i].next_free;
    } else if (t.unused < capacity) {
        i = t.unused++;
    } else {
        return nullptr;
    }
    Entry& entry = t.entries[i];
    const uintptr_t serial = t.next_serial++;
    entry.kind.store(kind, std::memory_order_relaxed);
    entry.object.store(object, std::memory_order_relaxed);
    entry.serial.store(serial, std::memory_order_release);
    t.live[static_cast<uint32_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<void*>(serial << serial_shift | uintptr_t{i} << kind_bits |
                                   static_cast<uintptr_t>(kind));
}

uint32_t index(const void* handle, Kind kind) {
    uint32_t i = no_index;
    return live_entry(table(), handle, kind, &i) != nullptr ? i : no_index;
}

// On false, `at` keeps the indices found before the failing handle.
bool indices(const void* const* handles, uint32_t count, Kind kind, uint32_t* at) {
    Table& t = table();
    for (uint32_t i = 0; i < count; ++i) {
        if (live_entry(t, handles[i], kind, &at[i]) == nullptr) return false;
    }
    return true;
}

uint64_t serial(const void* handle) { return value_of(handle) >> serial_shift; }

void* object(const void* handle, Kind kind) {
    const Entry* entry = live_entry(table(), handle, kind, nullptr);
    return entry != nullptr ? entry->object.load(std::memory_order_relaxed) : nullptr;
}

bool close(const void* handle, Kind kind) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uint32_t i = no_index;
    Entry* entry = live_entry(t, handle, kind, &i);
    if (entry == nullptr) return false;
    // Clearing the serial first makes later lookups fail; one already past its serial check may
    // still read the null object stored next.
    entry->serial.store(0, std::memory_order_release);
    entry->object.store(nullptr, std::memory_order_relaxed);
    entry->next_free = t.free_head;
    t.free_head = i;
    t.live[static_cast<uint32_t>(kind)].fetch_sub(1, std::memory_order_relaxed);
    t.releases.push({kind, handle});
    return true;
}

uint32_t live(Kind kind) { return table().live[static_cast<uint32_t>(kind)].load(std::memory_order_relaxed); }

// Adds the counters without the lock, so the total is no snapshot while other threads open and
// close.
uint32_t live() {
    uint32_t total = 0;
    for (uint32_t k = 0; k < kind_count; ++k) total += live(static_cast<Kind>(k));
    return total;
}

uint64_t release_log(Release* out, uint32_t max, uint32_t* copied) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uint32_t n = t.releases.copy(out, max);
    if (copied != nullptr) *copied = n;
    return t.releases.total();
}

void clear_release_log() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.releases.clear();
}

}  // namespace tamber::usb::handles
