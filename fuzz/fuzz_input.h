// What the fuzz targets share: the input read front to back, checks that
// end the run with a report, and one adapter on a fresh emulator with its
// record out of a scan.
#ifndef TAMBER_FUZZ_FUZZ_INPUT_H
#define TAMBER_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamber_fuzz {

// A failed check is a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fault(const char* check, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, check);
    std::abort();
}
#define TAMBER_FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : tamber_fuzz::fault(#condition, __FILE__, __LINE__))

// Past its end every read gives zeros.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    template <typename T>
    T value() {
        T v = 0;
        for (size_t i = 0; i < sizeof v; ++i) v = static_cast<T>(v | T{byte()} << (8 * i));
        return v;
    }

    // Up to `count` bytes from the read position; fewer at the end.
    const uint8_t* take(size_t count, size_t* taken) {
        const uint8_t* bytes = data_ + at_;
        *taken = count < size_ - at_ ? count : size_ - at_;
        at_ += *taken;
        return bytes;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace tamber_fuzz

#endif  // TAMBER_FUZZ_FUZZ_INPUT_H
