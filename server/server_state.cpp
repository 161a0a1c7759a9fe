#include "server/server_state.h"

#include <unistd.h>

#include <cstring>

struct timeval wall_clock() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

ServerState::ServerState() {
    std::memset(clients, 0, sizeof clients);
    FD_ZERO(&read_fds);
    FD_ZERO(&ready_fds);
}

bool watch_descriptor(ServerState &state, int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) {
        return false;
    }
    FD_SET(fd, &state.read_fds);
    if (fd > state.fd_max) {
        state.fd_max = fd;
    }
    return true;
}

void unwatch_descriptor(ServerState &state, int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) {
        return;
    }
    FD_CLR(fd, &state.read_fds);
    // A number closed now may be reused by a socket opened later in the same
    // pass; it must not look readable to that pass.
    FD_CLR(fd, &state.ready_fds);
}

void close_descriptor(ServerState &state, int fd) {
    if (fd < 0) {
        return;
    }
    unwatch_descriptor(state, fd);
    close(fd);
    if (state.accept_paused) {
        resume_accepting(state);
    }
}

void pause_accepting(ServerState &state) {
    unwatch_descriptor(state, state.listenfd);
    state.accept_paused = true;
    state.accept_resume_time = state.clock();
    state.accept_resume_time.tv_sec += 1;
}

void resume_accepting(ServerState &state) {
    state.accept_paused = false;
    watch_descriptor(state, state.listenfd);
}
