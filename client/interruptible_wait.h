// The client's waits on the steady clock, all through ppoll with the stop
// signals unblocked only inside it. Each ends early when a stop signal has
// arrived; an interruption by any other signal (EINTR after SIGSTOP and
// SIGCONT, for instance) is no failure: the wait goes on with the time left.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>

enum class WaitResult {
    kReady,     // a descriptor has an event asked for (or an error or hang-up)
    kTimedOut,  // the deadline passed first
    kStopped,   // a stop signal arrived
    kFailed,    // ppoll failed (errno set)
};

// Waits until one of `fds` has its events or `deadline` passes; no deadline:
// as long as it takes. The revents of `fds` are set on kReady.
WaitResult wait_for_any(pollfd *fds, std::size_t count, std::optional<std::chrono::steady_clock::time_point> deadline);

// The same for one descriptor.
WaitResult wait_for(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);
