/*
 * Waits for descriptors until an absolute deadline, a stop signal or an error, whichever ends the
 * loop first. The time left is worked out again on each pass, so interruptions do not lengthen the
 * wait.
 */
#include "client/interruptible_wait.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include "client/stop_signal.h"

using std::chrono::steady_clock;

WaitResult wait_for_any(pollfd *fds, std::size_t count, std::optional<steady_clock::time_point> deadline) {
    for (;;) {
        // Tested before polling, so a stop signal that came earlier wins even over a ready
        // descriptor.
        if (stop_signal() != 0) {
            return WaitResult::kStopped;
        }
        timespec timeout = {};
        timespec *bound = nullptr;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - steady_clock::now());
            if (left.count() <= 0) {
                return WaitResult::kTimedOut;
            }
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
            bound = &timeout;
        }
        // The mask is swapped in atomically, so a blocked stop signal that arrives after the test
        // above stays pending and interrupts ppoll instead of being missed.
        const int polled = ppoll(fds, count, bound, stop_wait_mask());
        if (polled > 0) {
            return WaitResult::kReady;
        }
        if (polled < 0 && errno != EINTR) {
            return WaitResult::kFailed;
        }
        // A timeout or an interruption: the loop looks at the flag and the time left.
    }
}

WaitResult wait_for(int fd, short events, std::optional<steady_clock::time_point> deadline) {
    pollfd ready = {fd, events, 0};
    return wait_for_any(&ready, 1, deadline);
}
