#include "server/event_loop.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/timestamp.h"
#include "server/control.h"
#include "server/control_framing.h"
#include "server/control_send.h"
#include "server/reflector.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/session_end.h"
#include "server/settings.h"

namespace {

bool stopped(const client_info &client) { return usec_of(client.shutdown_time) != 0; }

bool servwait_expired(const client_info &client, uint64_t now) {
    return now > usec_of(client.idle_since) + kServWaitUsec;
}

bool refwait_expired(const active_session &session, uint64_t now) {
    return now > usec_of(session.last_packet_time) + kRefWaitUsec;
}

// A full table: the connection learns that no mode is on offer and is closed.
void refuse_connection(ServerState &state, int fd, const sockaddr_storage &peer) {
    char str_client[kAddressTextLength];
    address_text(peer, str_client);
    const ServerGreeting greet = make_greeting(0);
    if (send_control_message(fd, &greet, sizeof greet) < 0) {
        report_peer_error(str_client, "Failed to send ServerGreeting message");
    } else {
        report_peer_error(str_client, "Sent ServerGreeting message with Mode 0! Abort");
    }
    close_descriptor(state, fd);
}

int wait_step(ServerState &state, const struct timeval *longest_wait) {
    const struct timeval now = state.clock();
    if (state.accept_paused && usec_of(now) >= usec_of(state.accept_resume_time)) {
        resume_accepting(state);
    }
    std::optional<uint64_t> wait = usec_to_nearest_deadline(state, now);
    if (longest_wait != nullptr && (!wait || *wait > usec_of(*longest_wait))) {
        wait = usec_of(*longest_wait);
    }
    struct timeval limit = {};
    if (wait) {
        const uint64_t seconds = *wait / 1000000u;
        limit.tv_sec = seconds > INT_MAX ? INT_MAX : static_cast<time_t>(seconds);
        limit.tv_usec = static_cast<suseconds_t>(*wait % 1000000u);
    }
    state.ready_fds = state.read_fds;
    const int result = select(state.fd_max + 1, &state.ready_fds, nullptr, nullptr, wait ? &limit : nullptr);
    if (result < 0) {
        perror("Error in select");
        return -1;
    }
    return 0;
}

void accept_step(ServerState &state) {
    if (state.listenfd < 0 || !FD_ISSET(state.listenfd, &state.ready_fds)) {
        return;
    }
    sockaddr_storage peer = {};
    socklen_t length = address_length(socket_family());
    const int newsockfd = accept(state.listenfd, reinterpret_cast<sockaddr *>(&peer), &length);
    if (newsockfd < 0) {
        const bool out_of_descriptors = errno == EMFILE || errno == ENFILE;
        if (!out_of_descriptors || !state.accept_error_reported) {
            perror("Error in accept");
        }
        if (out_of_descriptors) {
            // The pending connection would make every pass fail at once:
            // wait for a descriptor to be closed, or a second at most.
            state.accept_error_reported = true;
            pause_accepting(state);
        }
        return;
    }
    state.accept_error_reported = false;
    take_connection(state, newsockfd, peer);
}

void dispatch_step(ServerState &state) {
    for (client_info &client : state.clients) {
        // Re-checked per slot: an earlier step may have released it.
        if (client.status != kOffline && client.socket >= 0 && client.socket < FD_SETSIZE &&
            FD_ISSET(client.socket, &state.ready_fds)) {
            serve_control_connection(state, &client);
        }
    }
}

void sweep_step(ServerState &state) {
    for (client_info &client : state.clients) {
        const struct timeval current = state.clock();
        sweep_client(state, &client, current);
    }
}

}  // namespace

void sweep_client(ServerState &state, client_info *client, const struct timeval &current) {
    const uint64_t now = usec_of(current);
    if (client->status == kConnected || client->status == kConfigured) {
        if (servwait_expired(*client, now)) {
            char str_client[kAddressTextLength];
            client_address_text(*client, str_client);
            fprintf(stderr, "[%s] Nothing received for %llu seconds (SERVWAIT): connection released\n", str_client,
                    static_cast<unsigned long long>(kServWaitUsec / 1000000u));
            cleanup_client(state, client);
        }
        return;
    }
    if (client->status != kTesting) {
        return;
    }
    bool has_active_test_sessions = false;
    for (int j = 0; j < client->sess_no && j < kMaxSessionsPerClient; j++) {
        active_session &session = client->sessions[j];
        if (session.socket <= 0) {
            continue;
        }
        const bool keep = get_actual_shutdown(&current, &client->shutdown_time, &session.req.Timeout) > 0 &&
                          !refwait_expired(session, now);
        if (!keep) {
            end_test_session(state, client, j);
            continue;
        }
        has_active_test_sessions = true;
        if (session.socket < FD_SETSIZE && FD_ISSET(session.socket, &state.ready_fds)) {
            receive_test_message(state, client, j);
        }
    }
    if (!has_active_test_sessions) {
        client->shutdown_time = {};
        client->sess_no = 0;
        client->status = kConfigured;
        client->idle_since = current;
    }
}

std::optional<uint64_t> usec_to_nearest_deadline(const ServerState &state, const struct timeval &now) {
    std::optional<uint64_t> earliest;  // first instant at which a rule finds its deadline passed
    const auto consider = [&earliest](uint64_t instant) {
        if (!earliest || instant < *earliest) {
            earliest = instant;
        }
    };
    for (const client_info &client : state.clients) {
        if (client.status == kConnected || client.status == kConfigured) {
            consider(usec_of(client.idle_since) + kServWaitUsec + 1);
        } else if (client.status == kTesting) {
            for (int j = 0; j < client.sess_no && j < kMaxSessionsPerClient; j++) {
                const active_session &session = client.sessions[j];
                if (session.socket <= 0) {
                    continue;
                }
                if (stopped(client)) {
                    consider(usec_of(client.shutdown_time) + duration_usec(&session.req.Timeout) + 1);
                }
                consider(usec_of(session.last_packet_time) + kRefWaitUsec + 1);
            }
        }
    }
    if (state.accept_paused) {
        consider(usec_of(state.accept_resume_time));
    }
    if (!earliest) {
        return std::nullopt;
    }
    const uint64_t current = usec_of(now);
    return *earliest > current ? *earliest - current : 0;
}

void place_connection(ServerState &state, int index, int fd, const sockaddr_storage &peer, ClientStatus status) {
    client_info &client = state.clients[index];
    std::memset(&client, 0, sizeof client);
    client.status = status;
    client.socket = fd;
    if (peer.ss_family == AF_INET6) {
        std::memcpy(&client.addr6, &peer, sizeof client.addr6);
    } else {
        std::memcpy(&client.addr, &peer, sizeof client.addr);
    }
    client.mode = static_cast<int>(authmode());
    client.sess_no = 0;
    client.idle_since = state.clock();
    state.used_sockets += 1;
    watch_descriptor(state, fd);
}

int take_connection(ServerState &state, int fd, const sockaddr_storage &peer) {
    const int pos = find_empty_client(state.clients, kMaxClients);
    if (pos < 0 || fd >= FD_SETSIZE) {
        refuse_connection(state, fd, peer);
        return -1;
    }
    place_connection(state, pos, fd, peer, kConnected);
    send_greeting(state, static_cast<uint16_t>(kAllModesMask), &state.clients[pos]);
    return pos;
}

int run_pass(ServerState &state, const struct timeval *longest_wait) {
    if (wait_step(state, longest_wait) < 0) {
        return -1;
    }
    accept_step(state);
    dispatch_step(state);
    sweep_step(state);
    return 0;
}
