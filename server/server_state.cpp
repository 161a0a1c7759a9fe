#include "server/server_state.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "server/deadlines.h"

namespace {

// The tag travels in the event's 64-bit data word: kind, slot, session.
uint64_t tag_word(WatchTag tag) {
    return static_cast<uint64_t>(tag.kind) << 32 | static_cast<uint64_t>(tag.slot & 0xFF) << 8 |
           static_cast<uint64_t>(tag.session & 0xFF);
}

void clear_readiness(ServerState &state, WatchTag tag) {
    switch (tag.kind) {
    case Watched::kListener:
        state.ready.listener = false;
        break;
    case Watched::kControl:
        state.ready.control[tag.slot] = false;
        break;
    case Watched::kTest:
        state.ready.test[tag.slot][tag.session] = false;
        break;
    case Watched::kStamp:
        state.ready.stamp = false;
        break;
    case Watched::kWorkers:
        state.ready.workers = false;
        break;
    }
}

}  // namespace

struct timeval wall_clock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

struct timeval steady_clock_reading() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timeval tv;
    tv.tv_sec = now.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return tv;
}

ServerState::ServerState() : loop_fd(epoll_create1(EPOLL_CLOEXEC)) {}

bool watch_descriptor(ServerState &state, int fd, WatchTag tag) {
    if (fd < 0) {
        return false;
    }
    epoll_event event = {};
    event.events = EPOLLIN;  // level-triggered: what a pass leaves is reported again
    event.data.u64 = tag_word(tag);
    return epoll_ctl(state.loop_fd.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void unwatch_descriptor(ServerState &state, int fd, WatchTag tag) {
    if (fd < 0) {
        return;
    }
    // ENOENT for a socket never watched (a session admitted, never started).
    epoll_ctl(state.loop_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
    clear_readiness(state, tag);
}

void close_descriptor(ServerState &state, int fd, WatchTag tag) {
    if (fd < 0) {
        return;
    }
    unwatch_descriptor(state, fd, tag);
    close(fd);
    if (state.accept_paused) {
        resume_accepting(state);
    }
}

void mark_ready(ServerState &state, uint64_t word) {
    const auto kind = static_cast<Watched>(word >> 32);
    const int slot = static_cast<int>((word >> 8) & 0xFF);
    const int session = static_cast<int>(word & 0xFF);
    if (slot >= kMaxClients || session >= kMaxSessionsPerClient) {
        return;
    }
    switch (kind) {
    case Watched::kListener:
        state.ready.listener = true;
        break;
    case Watched::kControl:
        state.ready.control[slot] = true;
        break;
    case Watched::kTest:
        state.ready.test[slot][session] = true;
        break;
    case Watched::kStamp:
        state.ready.stamp = true;
        break;
    case Watched::kWorkers:
        state.ready.workers = true;
        break;
    }
}

void pause_accepting(ServerState &state, uint64_t now_usec) {
    unwatch_descriptor(state, state.listenfd, {Watched::kListener});
    state.accept_paused = true;
    state.accept_resume_time = timeval_of(now_usec + kAcceptPauseUsec);
}

void resume_accepting(ServerState &state) {
    state.accept_paused = false;
    watch_descriptor(state, state.listenfd, {Watched::kListener});
}
