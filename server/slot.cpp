#include "server/slot.h"

#include <cstdio>

#include "common/metrics.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/worker_pool.h"

namespace {

WatchTag test_tag(const ServerState &state, const client_info *client, int j) {
    return {Watched::kTest, static_cast<int>(client - state.clients), j};
}

}  // namespace

int find_empty_client(const client_info *clients, int max_clients) {
    for (int i = 0; i < max_clients; i++) {
        if (clients[i].status == kOffline) {
            return i;
        }
    }
    return -1;
}

void place_connection(ServerState &state, int index, int fd, const sockaddr_storage &peer, ClientStatus status) {
    client_info &client = state.clients[index];
    client = client_info{};
    state.security[index].reset();
    client.status = status;
    client.socket = fd;
    client.peer = peer;
    client.mode = static_cast<int>(authmode());
    client.idle_since = state.clock.steady();
    state.used_sockets += 1;
    state.changed = true;
    watch_descriptor(state, fd, {Watched::kControl, index});
}

active_session &adopt_test_socket(ServerState &state, client_info *client, unique_fd socket) {
    active_session &session = client->sessions[client->sess_no];
    session = active_session{};
    session.socket = socket.release();
    state.used_sockets += 1;
    client->sess_no += 1;
    return session;
}

void watch_test_sockets(ServerState &state, client_info *client) {
    const struct timeval now = state.clock.steady();
    for_each_open_session(*client, [&](int j, active_session &session) {
        session.last_packet_time = now;
        if (state.workers == nullptr || !hand_over_session(state, client, j)) {
            watch_descriptor(state, session.socket, test_tag(state, client, j));
        }
    });
}

void close_test_socket(ServerState &state, client_info *client, int j) {
    take_back_session(state, client, j);  // with its counters, from a worker that reflects it
    active_session &session = client->sessions[j];
    close_descriptor(state, session.socket, test_tag(state, client, j));
    state.used_sockets -= 1;
    session.socket = -1;
}

void end_test_session(ServerState &state, client_info *client, int j) {
    close_test_socket(state, client, j);
    const active_session &session = client->sessions[j];
    fprintf(stderr, "Session: %u, FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", static_cast<unsigned>(j),
            session.fw_lst_msg, session.fw_msg, loss_ratio(session.fw_lst_msg, session.fw_msg));
    const uint32_t rejected = slot_security(state, client).sessions[j].rejected;
    if (rejected != 0) {
        fprintf(stderr, "Session: %u, Test packets discarded unanswered (authentication): %u\n",
                static_cast<unsigned>(j), rejected);
    }
}

void end_all_sessions(ServerState &state, client_info *client) {
    for_each_open_session(*client, [&](int j, active_session &) { end_test_session(state, client, j); });
    back_to_configured(state, client);
}

void back_to_configured(ServerState &state, client_info *client) {
    client->shutdown_time = {};
    client->sess_no = 0;
    client->status = kConfigured;
    client->idle_since = state.clock.steady();
    state.changed = true;
}

void cleanup_client(ServerState &state, client_info *client) {
    if (verbose) {
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        fprintf(stderr, "Cleanup client %s\n", str_client);
    }
    close_descriptor(state, client->socket, {Watched::kControl, static_cast<int>(client - state.clients)});
    state.used_sockets -= 1;

    // Sessions that StartSessions started report their forward loss whatever
    // ends them; sessions admitted but never started close silently.
    const bool started = client->status == kTesting;
    for_each_open_session(*client, [&](int j, active_session &) {
        if (started) {
            end_test_session(state, client, j);
        } else {
            close_test_socket(state, client, j);
        }
    });
    slot_security(state, client).reset();  // wipes the keys
    *client = client_info{};
    client->status = kOffline;
    state.changed = true;
}

void release_all(ServerState &state) {
    for (client_info &client : state.clients) {
        if (client.status != kOffline) {
            cleanup_client(state, &client);
        }
    }
}

void client_address_text(const client_info &client, char (&text)[kAddressTextLength]) {
    address_text(client.peer, text);
}
