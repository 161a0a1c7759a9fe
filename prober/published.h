// A value one thread keeps and another reads, where neither waits for the
// other: a triple buffer. The writer copies its value into a slot of its
// own and swaps that slot with the middle one; the reader swaps its slot
// with the middle one when a fresher value is there. Each slot belongs to
// one side at a time, handed over by one atomic exchange, so what the
// reader sees is always one whole published value.
#pragma once

#include <array>
#include <atomic>

template <class T>
class Published {
public:
    explicit Published(const T &initial) : slots_{initial, initial, initial} {}
    Published(const Published &) = delete;
    Published &operator=(const Published &) = delete;

    // Writer (one thread): `value` becomes what the next read() returns.
    void publish(const T &value) {
        slots_[back_] = value;
        back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kSlot;
    }

    // Reader (one thread at a time): the latest value published. It stays
    // as it is until this reader's next read().
    const T &read() {
        if ((middle_.load(std::memory_order_relaxed) & kFresh) != 0) {
            front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kSlot;
        }
        return slots_[front_];
    }

private:
    static constexpr unsigned kSlot = 3;
    static constexpr unsigned kFresh = 4;

    std::array<T, 3> slots_;
    unsigned back_ = 0;               // the writer's
    std::atomic<unsigned> middle_{1};  // a slot number, and kFresh when it was written since the last read
    unsigned front_ = 2;              // the reader's
};
