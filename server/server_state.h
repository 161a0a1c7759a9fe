// The whole state of a running server: the client table, the readiness list
// the loop waits on and what the current pass found ready (each watched
// descriptor's owner keeps its own flag). Tests and fuzz targets make fresh
// ones.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/twamp.h"
#include "common/unique_fd.h"
#include "server/client_table.h"
#include "server/steady_time.h"

// The two clocks of the server. `wall` is for what goes on the wire (the
// SID's time); `steady` (server/steady_time.h) for every deadline.
struct ServerClock {
    std::function<struct timeval()> wall;
    std::function<SteadyUsec()> steady;
};

// gettimeofday.
struct timeval wall_clock();

// What a watched descriptor is to the server; kept with it in the loop's list.
enum class Watched : uint8_t { kListener, kControl, kTest, kStamp, kWorkers };
struct WatchTag {
    Watched kind;
    int slot = 0;     // kControl, kTest
    int session = 0;  // kTest
};

// Slots and sessions a tag can name: 28 bits each.
inline constexpr int kMaxTagIndex = (1 << 28) - 1;

struct StampReflector;
class WorkerPool;
class UringEngine;


// Out of descriptors, the listening socket rests this long at most.
inline constexpr uint64_t kAcceptPauseUsec = 1000000ull;

struct ServerState {
    ServerState();

    std::vector<Slot> clients;  // max_connections() slots
    unique_fd loop_fd;     // the epoll instance every watched descriptor is in
    bool listener_ready = false;  // the current pass found these readable
    bool stamp_ready = false;
    bool workers_ready = false;  // a worker thread has a notice
    bool changed = false;  // a connection or slot changed in this pass: the sweep runs
    // The flags the last wait set, so that the next one clears only those.
    std::vector<bool *> marked;
    int used_sockets = 0;  // listening socket, control connections, test sockets
    int listenfd = -1;
    uint64_t turned_away = 0;  // connections greeted with no mode for want of a free slot
    TWAMPTimestamp StartTime = {};
    ServerClock clock = {wall_clock, steady_clock_reading};
    // The STAMP reflector with --stamp (owned by the service sockets), else null.
    StampReflector *stamp = nullptr;
    // With --workers N > 1 the threads that reflect (owned by the service
    // sockets), else null.
    WorkerPool *workers = nullptr;
    // With the io_uring engine, the main loop's ring (owned by main): the
    // test sockets and the STAMP socket are armed there, not in loop_fd,
    // and the wait is the ring's.
    UringEngine *ring = nullptr;

    // Out of descriptors: the listening socket is not watched until a
    // descriptor is closed or accept_resume_time (steady) has come, at most
    // kAcceptPauseUsec after the pause began.
    bool accept_paused = false;
    bool accept_error_reported = false;
    SteadyUsec accept_resume_time = 0;
};

// The ring keys of the io_uring engine: a test socket's is slot *
// max_sessions() + session, the STAMP socket's the one after the last.
int ring_key(WatchTag tag);
int stamp_ring_key();
int ring_keys();  // how many there are
// The tag of a ring key (a test socket's or the STAMP socket's).
WatchTag ring_tag(int key);

// Adds fd to the loop's list under `tag` (with the io_uring engine a test or
// STAMP socket to the ring). False when the kernel refuses.
bool watch_descriptor(ServerState &state, int fd, WatchTag tag);

// Removes fd from the list and clears its readiness in the current pass (a
// number closed now may be reused by a socket opened later in the same pass).
void unwatch_descriptor(ServerState &state, int fd, WatchTag tag);

// Unwatches and closes fd (invalid: nothing), and watches the listening
// socket again if it was paused for want of descriptors.
void close_descriptor(ServerState &state, unique_fd &fd, WatchTag tag);

// The readiness flag the descriptor watched under `tag` keeps; null for a
// tag that names no descriptor.
bool *readiness_of(ServerState &state, WatchTag tag);

// Clears the readiness flags the last wait set, before the next one.
void clear_all_readiness(ServerState &state);

// Records one readiness the wait reported, by the tag it was watched with.
void mark_ready(ServerState &state, uint64_t tag_word);
// Sets a readiness flag (null: nothing) and lists it for the next clearing.
void mark_flag(ServerState &state, bool *ready);

// Stops / starts watching the listening socket (the accept pause).
void pause_accepting(ServerState &state, uint64_t now_usec);
void resume_accepting(ServerState &state);
