// last_error is shared by the reader thread and the thread that sends and
// makes control requests, so it is stored and loaded as one atomic 32-bit
// value. The packed field may sit unaligned (inside a list, whose records
// start at byte 5, or wherever a caller puts a record).
#ifndef TAMBER_LAST_ERROR_H
#define TAMBER_LAST_ERROR_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "tamber.h"

namespace tamber {

#if defined(_MSC_VER) && !defined(__clang__)
inline void atomic_store32(int32_t* field, int32_t value) {
    _InterlockedExchange(reinterpret_cast<volatile long*>(field), value);
}
inline int32_t atomic_load32(const int32_t* field) {
    return _InterlockedCompareExchange(reinterpret_cast<volatile long*>(const_cast<int32_t*>(field)), 0, 0);
}
#else
inline void atomic_store32(int32_t* field, int32_t value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
inline int32_t atomic_load32(const int32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
#endif

// A caller may place a record anywhere (a packed record has no alignment of
// its own), and a field that is not aligned cannot be accessed atomically;
// its copy is made whole under one of a few spin locks, picked by address.
// Nothing is allocated and no lock is held for more than a 4-byte copy.
class UnalignedGuard {
  public:
    explicit UnalignedGuard(const void* field)
        : flag_(flags[(reinterpret_cast<uintptr_t>(field) >> 2) % kLocks]) {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~UnalignedGuard() { flag_.clear(std::memory_order_release); }
    UnalignedGuard(const UnalignedGuard&) = delete;
    UnalignedGuard& operator=(const UnalignedGuard&) = delete;

  private:
    static constexpr uintptr_t kLocks = 16;
    static inline std::atomic_flag flags[kLocks] = {};  // static storage: all clear
    std::atomic_flag& flag_;
};

inline void store_error(int32_t* field, tamber_err code) {
    auto value = static_cast<int32_t>(code);
    if (reinterpret_cast<uintptr_t>(field) % alignof(int32_t) == 0) {
        atomic_store32(field, value);
    } else {
        const UnalignedGuard guard(field);
        std::memcpy(field, &value, sizeof value);
    }
}

inline tamber_err load_error(const int32_t* field) {
    int32_t value;
    if (reinterpret_cast<uintptr_t>(field) % alignof(int32_t) == 0) {
        value = atomic_load32(field);
    } else {
        const UnalignedGuard guard(field);
        std::memcpy(&value, field, sizeof value);
    }
    return static_cast<tamber_err>(value);
}

// The packed members are reached through byte offsets, never through a
// reference to a packed field.
inline int32_t* error_field(tamber_device* device) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(device) +
                                      offsetof(tamber_device, last_error));
}
inline const int32_t* error_field(const tamber_device* device) {
    return reinterpret_cast<const int32_t*>(reinterpret_cast<const unsigned char*>(device) +
                                            offsetof(tamber_device, last_error));
}
inline int32_t* error_field(tamber_list* list) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(list) +
                                      offsetof(tamber_list, last_error));
}

inline void set_error(tamber_device* device, tamber_err code) { store_error(error_field(device), code); }
inline void set_error(tamber_list* list, tamber_err code) { store_error(error_field(list), code); }

// Stores the outcome of a step and passes its success on.
inline bool outcome(tamber_device* device, bool ok, tamber_err failure) {
    set_error(device, ok ? TAMBER_ERR_OK : failure);
    return ok;
}

}  // namespace tamber

#endif  // TAMBER_LAST_ERROR_H
