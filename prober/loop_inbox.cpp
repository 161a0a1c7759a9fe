/*
 * Carries work from other threads to the loop's: post() queues it under the lock and then writes
 * to the eventfd, which makes the loop call run_posted() to run the queued work in order.
 */
#include "prober/loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

LoopInbox::LoopInbox(EventLoop &loop) : loop_(loop), event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    ready_ = event_.valid() && loop_.watch(event_.get(), EPOLLIN, [this](uint32_t) { run_posted(); });
}

LoopInbox::~LoopInbox() {
    if (event_.valid()) {
        loop_.unwatch(event_.get());
    }
}

void LoopInbox::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        posted_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    // A full counter (never, at 2^64 - 1) or EAGAIN still leaves it readable.
    [[maybe_unused]] const ssize_t written = write(event_.get(), &one, sizeof one);
}

void LoopInbox::run_posted() {
    uint64_t count = 0;
    // The counter is cleared before the queue is taken. The other way round, a post() in between
    // would lose its wake-up and its work would sit until the next one.
    [[maybe_unused]] const ssize_t got = read(event_.get(), &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> guard(lock_);
        batch.swap(posted_);
    }
    // The lock is free by now, so work may itself call post(); what it adds runs in a later pass.
    for (auto &work : batch) {
        work();
    }
}
