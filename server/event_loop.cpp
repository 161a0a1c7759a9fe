#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "common/address.h"
#include "common/unique_fd.h"
#include "server/control.h"
#include "server/deadlines.h"
#include "server/journal.h"
#include "server/reflector.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/signals.h"
#include "server/slot.h"
#include "server/stamp_reflector.h"
#include "server/uring_engine.h"
#include "server/worker_pool.h"

namespace {

constexpr uint64_t kUsecPerMsec = 1000;

// Milliseconds for the wait, rounded up so that it ends after the deadline.
int wait_msec(std::optional<uint64_t> usec) {
    if (!usec) {
        return -1;
    }
    return static_cast<int>(std::min<uint64_t>((*usec + kUsecPerMsec - 1) / kUsecPerMsec, INT_MAX));
}

// The io_uring engine's wait: the last pass's reflections handed over with
// it, then the ring's wait, which also brings the test sockets' datagrams
// (their sessions are marked ready); when the epoll instance has something,
// its events without waiting. Returns as epoll_pwait does.
int ring_wait(ServerState &state, std::optional<uint64_t> left_usec, epoll_event *events) {
    hand_over_reflections(*state.ring);
    if (state.ring->wait(left_usec, wait_signal_mask()) < 0) {
        return -1;
    }
    for (const int key : state.ring->ready_keys()) {
        // Marked as the epoll engine's readiness would be (and cleared with
        // it before the next wait).
        mark_flag(state, readiness_of(state, ring_tag(key)));
    }
    if (!state.ring->epoll_ready()) {
        return 0;
    }
    const int ready = epoll_wait(state.loop_fd.get(), events, kMaxReadyEvents, 0);
    return ready < 0 && errno == EINTR ? 0 : ready;
}

struct PassTime {
    uint64_t now_usec = 0;  // steady, read once the wait has returned
    bool deadline_came = false;
};

// Wait: until a watched descriptor is ready or the nearest deadline comes.
// Returns false after reporting a failed wait.
bool wait_step(ServerState &state, std::optional<uint64_t> longest_wait_usec, PassTime *time) {
    clear_all_readiness(state);
    state.changed = false;
    const SteadyUsec started = state.clock.steady();
    if (state.accept_paused && deadline_reached(started, *accept_resume_deadline(state))) {
        resume_accepting(state);
    }
    const std::optional<uint64_t> deadline = nearest_deadline(state);
    const std::optional<uint64_t> cap =
        longest_wait_usec ? std::optional<uint64_t>(started + *longest_wait_usec) : std::nullopt;
    epoll_event events[kMaxReadyEvents];
    int ready;
    uint64_t now = started;
    for (;;) {
        std::optional<uint64_t> until = deadline;
        if (cap && (!until || *cap < *until)) {
            until = cap;
        }
        const std::optional<uint64_t> left =
            until ? std::optional<uint64_t>(*until > now ? *until - now : 0) : std::nullopt;
        ready = state.ring != nullptr ? ring_wait(state, left, events)
                                      : epoll_pwait(state.loop_fd.get(), events, kMaxReadyEvents, wait_msec(left),
                                                    wait_signal_mask());
        now = state.clock.steady();
        if (ready >= 0) {
            break;
        }
        if (errno != EINTR) {
            report_error("Error in select");
            return false;
        }
        // A stop, or a SIGSTOP / SIGCONT or a debugger: go on with the time left.
        if (stop_requested()) {
            ready = 0;
            break;
        }
    }
    for (int i = 0; i < ready; i++) {
        mark_ready(state, events[i].data.u64);
    }
    time->now_usec = now;
    time->deadline_came = deadline && deadline_reached(now, *deadline);
    return true;
}

void accept_step(ServerState &state, uint64_t now_usec) {
    if (state.listenfd < 0 || !state.listener_ready) {
        return;
    }
    sockaddr_storage peer = {};
    socklen_t length = address_length(socket_family());
    unique_fd connection(accept(state.listenfd, reinterpret_cast<sockaddr *>(&peer), &length));
    if (!connection.valid()) {
        const bool out_of_descriptors = errno == EMFILE || errno == ENFILE;
        if (!out_of_descriptors || !state.accept_error_reported) {
            report_error("Error in accept");
        }
        if (out_of_descriptors) {
            // The pending connection would make every pass fail at once:
            // wait for a descriptor to be closed, or a second at most.
            state.accept_error_reported = true;
            pause_accepting(state, now_usec);
        }
        return;
    }
    state.accept_error_reported = false;
    state.changed = true;
    take_connection(state, std::move(connection), peer);
}

void dispatch_step(ServerState &state) {
    for (Slot &client : state.clients) {
        // Re-checked per slot: an earlier step may have released it.
        if (client.ready && client.status != kOffline) {
            serve_control_connection(state, &client);
        }
    }
}

void serve_test_sockets_step(ServerState &state, uint64_t now_usec) {
    for (std::size_t i = 0; i < state.clients.size(); i++) {
        Slot &client = state.clients[i];
        if (client.status != kTesting) {
            continue;
        }
        for_each_open_session(client, [&](int j, const TestSession &session) {
            // A session whose end has come is not served: the sweep ends it.
            if (session.ready && !deadline_reached(now_usec, session_deadline(client, session))) {
                receive_test_message(&client, j, now_usec, state.ring,
                                     ring_key({Watched::kTest, static_cast<int>(i), j}));
            }
        });
    }
}

// The STAMP reflector: its socket when ready, then its idle sessions and
// summaries, every pass.
void serve_stamp_step(ServerState &state, uint64_t now_usec) {
    if (state.stamp == nullptr) {
        return;
    }
    const StampTime now = stamp_time_of(now_usec);
    if (state.stamp_ready) {
        serve_stamp_socket(*state.stamp, now, state.ring, stamp_ring_key());
    }
    stamp_housekeeping(state.stamp->book, now);
}

// The worker threads' notices (a session they hold has gone idle).
void worker_notices_step(ServerState &state) {
    if (state.workers_ready) {
        serve_worker_notices(state);
    }
}

void sweep_step(ServerState &state, const PassTime &time) {
    if (!state.changed && !time.deadline_came) {
        return;
    }
    for (Slot &client : state.clients) {
        sweep_client(state, &client, time.now_usec);
    }
}

}  // namespace

void sweep_client(ServerState &state, Slot *client, SteadyUsec now) {
    if (client->status == kConnected || client->status == kConfigured) {
        if (deadline_reached(now, servwait_deadline(*client))) {
            char str_client[kAddressTextLength];
            client_address_text(*client, str_client);
            fprintf(stderr, "%s[%s] Nothing received for %llu seconds (SERVWAIT): connection released\n",
                    warning_mark(), str_client,
                    static_cast<unsigned long long>(kServWaitUsec / 1000000u));
            cleanup_client(state, client);
        }
        return;
    }
    if (client->status != kTesting) {
        return;
    }
    bool has_active_test_sessions = false;
    for_each_open_session(*client, [&](int j, const TestSession &session) {
        if (deadline_reached(now, session_deadline(*client, session))) {
            end_test_session(state, client, j);
        } else {
            has_active_test_sessions = true;
        }
    });
    if (!has_active_test_sessions) {
        back_to_configured(state, client);
        client->idle_since = now;
    }
}

int run_pass(ServerState &state, std::optional<uint64_t> longest_wait_usec) {
    PassTime time;
    if (!wait_step(state, longest_wait_usec, &time)) {
        return -1;
    }
    if (stop_requested()) {
        return 0;
    }
    accept_step(state, time.now_usec);
    dispatch_step(state);
    serve_test_sockets_step(state, time.now_usec);
    serve_stamp_step(state, time.now_usec);
    worker_notices_step(state);
    sweep_step(state, time);
    return 0;
}
