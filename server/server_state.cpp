#include "server/server_state.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "server/uring_engine.h"


namespace {

// The tag travels in the event's 64-bit data word: kind, slot, session.
uint64_t tag_word(WatchTag tag) {
    return static_cast<uint64_t>(tag.kind) << 32 | static_cast<uint64_t>(tag.slot & 0xFF) << 8 |
           static_cast<uint64_t>(tag.session & 0xFF);
}

}  // namespace

struct timeval wall_clock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

ServerState::ServerState() : loop_fd(epoll_create1(EPOLL_CLOEXEC)) {}

int ring_key(WatchTag tag) {
    if (tag.kind == Watched::kStamp) {
        return kStampRingKey;
    }
    if (tag.kind == Watched::kTest) {
        return tag.slot * kMaxSessionsPerClient + tag.session;
    }
    return -1;
}

bool watch_descriptor(ServerState &state, int fd, WatchTag tag) {
    if (fd < 0) {
        return false;
    }
    if (state.ring != nullptr && ring_key(tag) >= 0) {
        return state.ring->arm(fd, ring_key(tag));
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
    if (state.ring != nullptr && ring_key(tag) >= 0) {
        state.ring->disarm(ring_key(tag));
    } else {
        epoll_ctl(state.loop_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    if (bool *ready = readiness_of(state, tag)) {
        *ready = false;
    }
}

void close_descriptor(ServerState &state, unique_fd &fd, WatchTag tag) {
    if (!fd.valid()) {
        return;
    }
    unwatch_descriptor(state, fd.get(), tag);
    fd.reset();
    if (state.accept_paused) {
        resume_accepting(state);
    }
}

bool *readiness_of(ServerState &state, WatchTag tag) {
    if (tag.slot < 0 || tag.slot >= kMaxClients || tag.session < 0 || tag.session >= kMaxSessionsPerClient) {
        return nullptr;
    }
    switch (tag.kind) {
    case Watched::kListener:
        return &state.listener_ready;
    case Watched::kControl:
        return &state.clients[tag.slot].ready;
    case Watched::kTest:
        return &state.clients[tag.slot].sessions[tag.session].ready;
    case Watched::kStamp:
        return &state.stamp_ready;
    case Watched::kWorkers:
        return &state.workers_ready;
    }
    return nullptr;
}

void clear_all_readiness(ServerState &state) {
    for (int i = 0; i < state.marked_count; i++) {
        *state.marked[i] = false;
    }
    state.marked_count = 0;
}

void mark_ready(ServerState &state, uint64_t word) {
    const WatchTag tag = {static_cast<Watched>(word >> 32), static_cast<int>((word >> 8) & 0xFF),
                          static_cast<int>(word & 0xFF)};
    bool *ready = readiness_of(state, tag);
    if (ready != nullptr && !*ready && state.marked_count < kMaxMarkedReady) {
        *ready = true;
        state.marked[state.marked_count++] = ready;
    }
}

void pause_accepting(ServerState &state, uint64_t now_usec) {
    unwatch_descriptor(state, state.listenfd, {Watched::kListener});
    state.accept_paused = true;
    state.accept_resume_time = now_usec + kAcceptPauseUsec;
}

void resume_accepting(ServerState &state) {
    state.accept_paused = false;
    watch_descriptor(state, state.listenfd, {Watched::kListener});
}
