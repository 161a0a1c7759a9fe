#include "server/server_state.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "server/settings.h"

namespace {

// The tag travels in the event's 64-bit data word: kind (8 bits), slot and
// session (28 bits each).
uint64_t tag_word(WatchTag tag) {
    return static_cast<uint64_t>(tag.kind) << 56 | static_cast<uint64_t>(tag.slot & kMaxTagIndex) << 28 |
           static_cast<uint64_t>(tag.session & kMaxTagIndex);
}

}  // namespace

struct timeval wall_clock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

ServerState::ServerState()
    : clients(static_cast<std::size_t>(max_connections())), loop_fd(epoll_create1(EPOLL_CLOEXEC)) {}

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
    if (tag.slot < 0 || tag.slot >= static_cast<int>(state.clients.size()) || tag.session < 0) {
        return nullptr;
    }
    switch (tag.kind) {
    case Watched::kListener:
        return &state.listener_ready;
    case Watched::kControl:
        return &state.clients[tag.slot].ready;
    case Watched::kTest: {
        std::vector<TestSession> &sessions = state.clients[static_cast<std::size_t>(tag.slot)].sessions;
        return tag.session < static_cast<int>(sessions.size()) ? &sessions[static_cast<std::size_t>(tag.session)].ready
                                                               : nullptr;
    }
    case Watched::kStamp:
        return &state.stamp_ready;
    case Watched::kWorkers:
        return &state.workers_ready;
    }
    return nullptr;
}

void clear_all_readiness(ServerState &state) {
    state.listener_ready = false;
    state.stamp_ready = false;
    state.workers_ready = false;
    for (Slot &slot : state.clients) {
        slot.ready = false;
        for (TestSession &session : slot.sessions) {
            session.ready = false;
        }
    }
}

void mark_ready(ServerState &state, uint64_t word) {
    const WatchTag tag = {static_cast<Watched>(word >> 56), static_cast<int>((word >> 28) & kMaxTagIndex),
                          static_cast<int>(word & kMaxTagIndex)};
    if (bool *ready = readiness_of(state, tag)) {
        *ready = true;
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
