#include "prober/event_loop.h"

#include <sys/prctl.h>

#include <cerrno>
#include <climits>

namespace {

constexpr int kMaxEventsPerPass = 256;

}  // namespace

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    // The default slack of 50 us would be most of a paced send's lag.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

EventLoop::~EventLoop() {
    const auto callbacks = std::move(callbacks_);
    const auto watches = std::move(watches_);
    callbacks_.clear();
    watches_.clear();
    by_fd_.clear();
}

bool EventLoop::watch(int fd, uint32_t events, Handler handler) {
    const uint64_t serial = next_serial_++;
    epoll_event event = {};
    event.events = events;
    event.data.u64 = serial;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    watches_.emplace(serial, Watch{fd, std::make_shared<Handler>(std::move(handler))});
    by_fd_[fd] = serial;
    return true;
}

bool EventLoop::change(int fd, uint32_t events) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) {
        errno = ENOENT;
        return false;
    }
    epoll_event event = {};
    event.events = events;
    event.data.u64 = found->second;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) {
        return;
    }
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(found->second);
    by_fd_.erase(found);
}

EventLoop::TimerId EventLoop::add_timer(Clock::time_point when, std::function<void()> callback) {
    const TimerId id = next_timer_++;
    callbacks_.emplace(id, std::move(callback));
    due_.push(Due{when, id});
    return id;
}

void EventLoop::cancel(TimerId id) { callbacks_.erase(id); }

std::optional<EventLoop::Clock::duration> EventLoop::wait_time(std::optional<Clock::duration> longest) {
    // Cancelled timers at the top of the heap must not shorten the wait.
    while (!due_.empty() && callbacks_.find(due_.top().id) == callbacks_.end()) {
        due_.pop();
    }
    std::optional<Clock::duration> wait = longest;
    if (!due_.empty()) {
        const auto until = due_.top().when - Clock::now();
        if (!wait || until < *wait) {
            wait = until;
        }
    }
    if (wait && *wait < Clock::duration::zero()) {
        wait = Clock::duration::zero();
    }
    return wait;
}

int EventLoop::wait(epoll_event *events, int capacity, std::optional<Clock::duration> wait) {
    if (!coarse_wait_) {
        // Nanoseconds: a paced send wakes when it is due, not at the next
        // millisecond (epoll_pwait2, Linux 5.11).
        timespec timeout = {};
        if (wait) {
            const auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
            timeout.tv_sec = static_cast<time_t>(nsec / 1000000000);
            timeout.tv_nsec = static_cast<long>(nsec % 1000000000);
        }
        const int ready = epoll_pwait2(epoll_.get(), events, capacity, wait ? &timeout : nullptr, nullptr);
        if (ready >= 0 || errno != ENOSYS) {
            return ready;
        }
        coarse_wait_ = true;
    }
    int msec = -1;
    if (wait) {
        // Rounded up, so that a timer is never woken for before it is due.
        const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
        msec = rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
    }
    return epoll_wait(epoll_.get(), events, capacity, msec);
}

bool EventLoop::run_once(std::optional<Clock::duration> longest) {
    epoll_event events[kMaxEventsPerPass];
    const int ready = wait(events, kMaxEventsPerPass, wait_time(longest));
    now_ = Clock::now();
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    // Timers added during this pass (a callback that re-arms itself at
    // once) run in the next one, so that no callback can hold the loop.
    const TimerId last = next_timer_;
    for (int i = 0; i < ready; ++i) {
        const auto found = watches_.find(events[i].data.u64);
        if (found == watches_.end()) {
            continue;  // unwatched by an earlier handler of this pass
        }
        // The handler may unwatch itself: keep it alive while it runs.
        const std::shared_ptr<Handler> handler = found->second.handler;
        (*handler)(events[i].events);
        now_ = Clock::now();
        run_due_timers(last);
    }
    run_due_timers(last);
    return true;
}

void EventLoop::run_due_timers(TimerId last) {
    while (!due_.empty() && due_.top().when <= now_ && due_.top().id < last) {
        const TimerId id = due_.top().id;
        due_.pop();
        const auto found = callbacks_.find(id);
        if (found == callbacks_.end()) {
            continue;
        }
        std::function<void()> callback = std::move(found->second);
        callbacks_.erase(found);
        callback();
    }
}

bool EventLoop::run() {
    stopping_ = false;
    while (!stopping_) {
        if (!run_once()) {
            return false;
        }
    }
    return true;
}
