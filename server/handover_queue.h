// A bounded queue between threads, under one lock: what the main thread hands
// a worker (and back). It never allocates after construction; a full queue
// refuses the item and the caller keeps it.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

template <typename T, std::size_t Capacity>
class HandoverQueue {
public:
    // False when full (`item` is then left as it was).
    bool push(T &&item) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == Capacity) {
            return false;
        }
        items_[(head_ + count_) % Capacity] = std::move(item);
        count_ += 1;
        return true;
    }

    // False when empty.
    bool pop(T *item) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == 0) {
            return false;
        }
        *item = std::move(items_[head_]);
        head_ = (head_ + 1) % Capacity;
        count_ -= 1;
        return true;
    }

private:
    std::mutex lock_;
    std::array<T, Capacity> items_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};
