#include "client/interruptible_wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

#include "client/stop_signal.h"

using std::chrono::steady_clock;

WaitResult wait_for(int fd, short events, std::optional<steady_clock::time_point> deadline) {
    for (;;) {
        if (stop_signal() != 0) {
            return WaitResult::kStopped;
        }
        int timeout_msec = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now());
            if (left.count() <= 0) {
                return WaitResult::kTimedOut;
            }
            timeout_msec = static_cast<int>(left.count());
        }
        pollfd ready = {fd, events, 0};
        const int polled = poll(&ready, 1, timeout_msec);
        if (polled > 0) {
            return WaitResult::kReady;
        }
        if (polled < 0 && errno != EINTR) {
            return WaitResult::kFailed;
        }
        // A timeout or an interruption: the loop looks at the flag and the time left.
    }
}

bool sleep_until(steady_clock::time_point wake) {
    // libstdc++'s steady_clock is CLOCK_MONOTONIC, so its time since epoch is
    // that clock's reading.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
    timespec at = {};
    at.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
    at.tv_nsec = static_cast<long>(since_epoch % 1000000000);
    for (;;) {
        if (stop_signal() != 0) {
            return false;
        }
        const int slept = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (slept != EINTR) {
            return true;
        }
    }
}
