// The whole state of a running server: the client table and the descriptor
// bookkeeping of the select loop. Tests and fuzz targets make fresh ones.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "common/twamp.h"
#include "server/client_table.h"

// The clock of every time-dependent step (stop times, sweeps, SERVWAIT,
// REFWAIT, the accept pause). It must be the wall clock that the stop-time
// arithmetic expects; tests put a clock of their own here.
using ServerClock = std::function<struct timeval()>;

// gettimeofday.
struct timeval wall_clock();

// Microseconds since the Unix epoch, unsigned 64-bit (wraps like the rest of
// the time arithmetic).
inline uint64_t usec_of(const struct timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

struct ServerState {
    ServerState();

    client_info clients[kMaxClients];
    fd_set read_fds;      // what the loop waits on
    fd_set ready_fds;     // what the current pass's select reported readable
    int fd_max = -1;      // highest descriptor ever watched
    int used_sockets = 0;  // listening socket, control connections, test sockets
    int listenfd = -1;
    TWAMPTimestamp StartTime = {};
    ServerClock clock = wall_clock;

    // Out of descriptors: the listening socket is not watched until a
    // descriptor is closed or accept_resume_time has come.
    bool accept_paused = false;
    bool accept_error_reported = false;
    struct timeval accept_resume_time = {};
};

// Adds fd to read_fds and raises fd_max. False (nothing done) when fd cannot
// be held in a descriptor set.
bool watch_descriptor(ServerState &state, int fd);

// Removes fd from read_fds and from the current pass's ready set.
void unwatch_descriptor(ServerState &state, int fd);

// Unwatches and closes fd (negative: nothing), and watches the listening
// socket again if it was paused for want of descriptors.
void close_descriptor(ServerState &state, int fd);

// Stops / starts watching the listening socket (the accept pause).
void pause_accepting(ServerState &state);
void resume_accepting(ServerState &state);
