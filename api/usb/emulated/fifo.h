// A first-in, first-out queue on one ring of storage that doubles when full
// and is never given back, so pushing and popping allocate nothing once the
// queue has reached its working size (unlike std::deque, which allocates a
// block every few entries).
//
// Not locked: its owner serialises access. Its storage pointer, head and
// size share one cache line of their own: a producer and a consumer on two
// cores then pass one line per push or pop between them, not two, and
// nothing of the owner's rides along.
#ifndef TAMBER_EMULATED_FIFO_H
#define TAMBER_EMULATED_FIFO_H

#include <cstddef>
#include <vector>

namespace tamber::emu {

template <typename T>
class alignas(64) Fifo {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return items_[head_]; }

    void push_back(const T& item) {
        if (size_ == items_.size()) grow();
        items_[(head_ + size_) & (items_.size() - 1)] = item;
        ++size_;
    }

    void pop_front() {
        head_ = (head_ + 1) & (items_.size() - 1);
        --size_;
    }

    void clear() {
        head_ = 0;
        size_ = 0;
    }

  private:
    // Capacities are powers of two, so positions wrap with a mask.
    void grow() {
        std::vector<T> bigger(items_.empty() ? 16 : 2 * items_.size());
        for (size_t i = 0; i < size_; ++i) bigger[i] = items_[(head_ + i) & (items_.size() - 1)];
        items_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> items_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_FIFO_H
