/*
 * Connects the loop's descriptors with the flags that say which of them are readable.
 * watch_descriptor registers a descriptor under a tag, in the ring when there is one and the tag
 * has a ring key, otherwise in epoll. For epoll the packed tag comes back with the event,
 * mark_ready unpacks it and readiness_of finds the owner's flag. Flags set this way are listed in
 * marked, which clear_all_readiness empties before the next wait. Ring keys are computed from the
 * connection and session limits, so these must not change while sockets are armed.
 */
#include "server/server_state.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "server/settings.h"
#include "server/uring_engine.h"

namespace {

// Room for what one wait usually marks (a busy wait marks more, once).
constexpr std::size_t kUsualMarked = 256;

// The tag travels in the event's 64-bit data word: kind (8 bits), slot and
// session (28 bits each).
uint64_t tag_word(WatchTag tag) {
    // For kTest (2), slot 3, session 5 the word is 2 << 56 | 3 << 28 | 5. The masks keep an index
    // from spilling into the field above it; mark_ready must use the same shifts.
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
    : clients(static_cast<std::size_t>(max_connections())), loop_fd(epoll_create1(EPOLL_CLOEXEC)) {
    marked.reserve(kUsualMarked);
}

int ring_key(WatchTag tag) {
    if (tag.kind == Watched::kStamp) {
        return stamp_ring_key();
    }
    if (tag.kind == Watched::kTest) {
        // With 10 sessions per slot, slot 3 session 4 gets key 34, and ring_tag recovers 34 / 10 =
        // 3 and 34 % 10 = 4. This is unambiguous only while session stays below max_sessions().
        return tag.slot * max_sessions() + tag.session;
    }
    // Listener, control and worker descriptors have no ring key, so they stay in epoll even when a
    // ring exists.
    return -1;
}

int stamp_ring_key() { return max_connections() * max_sessions(); }

int ring_keys() { return stamp_ring_key() + 1; }

WatchTag ring_tag(int key) {
    if (key == stamp_ring_key()) {
        return {Watched::kStamp};
    }
    return {Watched::kTest, key / max_sessions(), key % max_sessions()};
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
    // Must come before the reset: removal from epoll needs the descriptor number while it is still
    // open.
    unwatch_descriptor(state, fd.get(), tag);
    fd.reset();
    if (state.accept_paused) {
        resume_accepting(state);
    }
}

bool *readiness_of(ServerState &state, WatchTag tag) {
    // Listener, STAMP and worker tags pass with their default slot and session of 0. A session's
    // upper bound is checked in the kTest case, where the slot's table is known.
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
    for (bool *ready : state.marked) {
        *ready = false;
    }
    state.marked.clear();
}

void mark_ready(ServerState &state, uint64_t word) {
    const WatchTag tag = {static_cast<Watched>(word >> 56), static_cast<int>((word >> 28) & kMaxTagIndex),
                          static_cast<int>(word & kMaxTagIndex)};
    mark_flag(state, readiness_of(state, tag));
}

void mark_flag(ServerState &state, bool *ready) {
    // Each flag once: the list holds no more than there are flags.
    if (ready != nullptr && !*ready) {
        *ready = true;
        state.marked.push_back(ready);
    }
}

void pause_accepting(ServerState &state, uint64_t now_usec) {
    // Unwatching also clears listener_ready, so the rest of this pass sees no pending connection.
    // A pause begun at 5000000 may last until 6000000, unless close_descriptor ends it sooner.
    unwatch_descriptor(state, state.listenfd, {Watched::kListener});
    state.accept_paused = true;
    state.accept_resume_time = now_usec + kAcceptPauseUsec;
}

void resume_accepting(ServerState &state) {
    state.accept_paused = false;
    watch_descriptor(state, state.listenfd, {Watched::kListener});
}
