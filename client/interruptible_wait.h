// The client's waits on the steady clock. Each ends early when a stop signal
// has arrived; an interruption by any other signal (EINTR after SIGSTOP and
// SIGCONT, for instance) is no failure: the wait goes on with the time left.
#pragma once

#include <chrono>
#include <optional>

enum class WaitResult {
    kReady,     // the descriptor has the events asked for
    kTimedOut,  // the deadline passed first
    kStopped,   // a stop signal arrived
    kFailed,    // poll failed (errno set)
};

// Waits until `fd` has `events` (poll) or `deadline` passes; no deadline: as
// long as it takes.
WaitResult wait_for(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

// Sleeps until `wake` (clock_nanosleep, TIMER_ABSTIME on the monotonic clock
// that steady_clock reads). False when a stop signal came first.
bool sleep_until(std::chrono::steady_clock::time_point wake);
