// The whole state of a running server: the client table, the readiness list
// the loop waits on and what the current pass found ready. Tests and fuzz
// targets make fresh ones.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "common/twamp.h"
#include "common/unique_fd.h"
#include "server/client_table.h"
#include "server/slot_security.h"

// The two clocks of the server. `wall` is for what goes on the wire (the
// SID's time); `steady` (CLOCK_MONOTONIC) for every deadline: stop Timeouts,
// SERVWAIT, REFWAIT and the accept pause. A steady reading of 0 would read as
// "no stop time", so test clocks start above 0 as the real one does.
struct ServerClock {
    std::function<struct timeval()> wall;
    std::function<struct timeval()> steady;
};

// gettimeofday.
struct timeval wall_clock();
// clock_gettime(CLOCK_MONOTONIC) as a timeval.
struct timeval steady_clock_reading();

// Microseconds of a timeval, unsigned 64-bit.
inline uint64_t usec_of(const struct timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}
inline struct timeval timeval_of(uint64_t usec) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(usec / 1000000u);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000u);
    return tv;
}

// What a watched descriptor is to the server; kept with it in the loop's list.
enum class Watched : uint8_t { kListener, kControl, kTest, kStamp, kWorkers };
struct WatchTag {
    Watched kind;
    int slot = 0;     // kControl, kTest
    int session = 0;  // kTest
};

// What the current pass's wait reported readable.
struct Readiness {
    bool listener = false;
    bool control[kMaxClients] = {};
    bool test[kMaxClients][kMaxSessionsPerClient] = {};
    bool stamp = false;
    bool workers = false;  // a worker thread has a notice
};

struct StampReflector;
class WorkerPool;

struct ServerState {
    ServerState();

    client_info clients[kMaxClients] = {};
    SlotSecurity security[kMaxClients];  // beside clients[i]: keys and streams of modes 2, 4, 8
    unique_fd loop_fd;     // the epoll instance every watched descriptor is in
    Readiness ready;
    bool changed = false;  // a connection or slot changed in this pass: the sweep runs
    int used_sockets = 0;  // listening socket, control connections, test sockets
    int listenfd = -1;
    TWAMPTimestamp StartTime = {};
    ServerClock clock = {wall_clock, steady_clock_reading};
    // The STAMP reflector with --stamp (owned by the service sockets), else null.
    StampReflector *stamp = nullptr;
    // With --workers N > 1 the threads that reflect (owned by the service
    // sockets), else null.
    WorkerPool *workers = nullptr;

    // Out of descriptors: the listening socket is not watched until a
    // descriptor is closed or accept_resume_time (steady) has come.
    bool accept_paused = false;
    bool accept_error_reported = false;
    struct timeval accept_resume_time = {};
};

// Adds fd to the loop's list under `tag`. False when the kernel refuses.
bool watch_descriptor(ServerState &state, int fd, WatchTag tag);

// Removes fd from the list and clears its readiness in the current pass (a
// number closed now may be reused by a socket opened later in the same pass).
void unwatch_descriptor(ServerState &state, int fd, WatchTag tag);

// Unwatches and closes fd (negative: nothing), and watches the listening
// socket again if it was paused for want of descriptors.
void close_descriptor(ServerState &state, int fd, WatchTag tag);

// Records one readiness the wait reported, by the tag it was watched with.
void mark_ready(ServerState &state, uint64_t tag_word);

// Stops / starts watching the listening socket (the accept pause).
void pause_accepting(ServerState &state, uint64_t now_usec);
void resume_accepting(ServerState &state);
