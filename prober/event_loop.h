// The prober's one event loop: descriptors watched with epoll and timers on
// the steady clock in a binary heap, so that many targets share one thread.
// Every handler and timer callback runs on the loop's thread; a handler may
// watch, unwatch, add or cancel anything, itself included.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(uint32_t events)>;
    using TimerId = uint64_t;

    // Also asks the kernel for the least timer slack on the calling thread
    // (the one that runs the loop), so that a wait ends when the earliest
    // timer is due rather than up to 50 us later.
    EventLoop();
    // Drops every timer and watch without running them. What their
    // callbacks own is released after the loop's own tables are empty, so
    // a destructor that cancels or unwatches finds nothing left to change.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // False when the epoll instance could not be made (errno kept).
    bool valid() const { return epoll_.valid(); }

    // Calls `handler` with the epoll events whenever `fd` is ready for
    // `events`. False (errno kept) when epoll refuses the descriptor.
    bool watch(int fd, uint32_t events, Handler handler);
    // Changes the events a watched descriptor is waited for.
    bool change(int fd, uint32_t events);
    // Forgets `fd`; events already reported for it in this pass are dropped.
    // Call it before the descriptor is closed.
    void unwatch(int fd);

    // Runs `callback` once, at the first pass at or after `when`.
    TimerId add_timer(Clock::time_point when, std::function<void()> callback);
    // Forgets a timer that has not run yet; an unknown id is ignored.
    void cancel(TimerId id);

    // One pass: waits until a descriptor is ready or the earliest timer is
    // due (at most `longest`), runs the ready descriptors' handlers, and
    // after each of them and at the end every timer due by then (so that
    // many ready sockets do not hold back a paced send; timers added during
    // the pass wait for the next). A signal during the wait is no failure.
    // False after a failed wait (errno kept).
    bool run_once(std::optional<Clock::duration> longest = std::nullopt);

    // Passes until stop() is called (from a handler); false after a failed wait.
    bool run();
    void stop() { stopping_ = true; }

    // The time the current pass read after its wait, read again after each
    // handler: every step between two handlers sees the same "now".
    Clock::time_point now() const { return now_; }

    std::size_t watched() const { return by_fd_.size(); }
    std::size_t timers() const { return callbacks_.size(); }

private:
    struct Watch {
        int fd;
        std::shared_ptr<Handler> handler;
    };
    struct Due {
        Clock::time_point when;
        TimerId id;
        bool operator>(const Due &other) const {
            return when != other.when ? when > other.when : id > other.id;
        }
    };

    // Runs the timers due at now_ that were added before timer `last`.
    void run_due_timers(TimerId last);
    std::optional<Clock::duration> wait_time(std::optional<Clock::duration> longest);
    int wait(epoll_event *events, int capacity, std::optional<Clock::duration> wait);

    unique_fd epoll_;
    uint64_t next_serial_ = 1;
    std::unordered_map<uint64_t, Watch> watches_;  // by the serial in epoll_event.data
    std::unordered_map<int, uint64_t> by_fd_;
    TimerId next_timer_ = 1;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    std::unordered_map<TimerId, std::function<void()>> callbacks_;  // a cancelled timer has none
    Clock::time_point now_ = Clock::now();
    bool stopping_ = false;
    bool coarse_wait_ = false;  // the kernel has no epoll_pwait2: milliseconds
};
