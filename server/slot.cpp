/*
 * Carries a client slot through its life: a connection is placed in a free slot, test sockets are
 * adopted into its session table, watched once testing starts, then closed and reported. Each
 * session is reflected either by the main loop or by a worker thread, and closing takes it back
 * from the worker first. used_sockets goes up by one for each control or test socket taken in and
 * down by one for each closed, so every path must keep the two in step. Setting changed tells the
 * loop that the table needs a sweep.
 */
#include "server/slot.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "common/loss_ratio.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/worker_pool.h"

namespace {

WatchTag test_tag(const ServerState &state, const Slot *client, int j) {
    return {Watched::kTest, static_cast<int>(client - state.clients.data()), j};
}

}  // namespace

// Returns the lowest free index, or -1 when every slot is taken.
int find_empty_client(const Slot *clients, int max_clients) {
    for (int i = 0; i < max_clients; i++) {
        if (clients[i].status == kOffline) {
            return i;
        }
    }
    return -1;
}

void place_connection(ServerState &state, int index, unique_fd fd, const sockaddr_storage &peer,
                      ClientStatus status) {
    Slot &client = state.clients[index];
    // Starts from a fresh slot so that nothing of the previous connection remains; the fields
    // below are set after it for that reason.
    client = Slot{};
    client.status = status;
    client.socket = std::move(fd);
    client.peer = peer;
    client.mode = static_cast<int>(authmode());
    client.idle_since = state.clock.steady();
    state.used_sockets += 1;
    state.changed = true;
    watch_descriptor(state, client.socket.get(), {Watched::kControl, index});
}

TestSession &adopt_test_socket(ServerState &state, Slot *client, unique_fd socket) {
    // sess_no is both the count of admitted sessions and the next index: at 2 the socket goes into
    // sessions[2] and sess_no becomes 3. The index is not checked, so the caller must make sure
    // that sess_no is still below the table's size.
    TestSession &session = client->sessions[static_cast<std::size_t>(client->sess_no)];
    session = TestSession{};
    session.socket = std::move(socket);
    state.used_sockets += 1;
    client->sess_no += 1;
    return session;
}

void watch_test_sockets(ServerState &state, Slot *client) {
    const SteadyUsec now = state.clock.steady();
    for_each_open_session(*client, [&](int j, TestSession &session) {
        // Gives the session a last-packet time before any packet has come, so its silence is
        // measured from the start of testing. It is set before the hand-over, after which a worker
        // may be using the reflector state.
        session.reflector.last_packet_time = now;
        // The main loop watches the socket itself when there are no workers or the hand-over
        // returns false.
        if (state.workers == nullptr || !hand_over_session(state, client, j)) {
            watch_descriptor(state, session.socket.get(), test_tag(state, client, j));
        }
    });
}

// Call once for each open session: used_sockets drops even if the socket is already invalid,
// because close_descriptor returns silently in that case.
void close_test_socket(ServerState &state, Slot *client, int j) {
    take_back_session(state, client, j);  // with its reflector state, from a worker that reflects it
    TestSession &session = client->sessions[j];
    close_descriptor(state, session.socket, test_tag(state, client, j));
    state.used_sockets -= 1;
}

void end_test_session(ServerState &state, Slot *client, int j, SessionEnd end) {
    // Comes before the counters are read, since until then a worker may still hold the state and
    // be counting.
    close_test_socket(state, client, j);
    TestSession &session = client->sessions[static_cast<std::size_t>(j)];
    ReflectorState &reflector = session.reflector;
    const ReflectorCounters &counters = reflector.counters;
    const char *invalid = end == SessionEnd::kInvalid ? " (invalid)" : "";
    // Which session the lines below are about: with many connections the
    // index alone repeats.
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    fprintf(stderr, "Session: %u, Sender: [%s]:%u, SID: 0x%04X.%04X.%04X.%04X, Mode: %d\n",
            static_cast<unsigned>(j), str_client, static_cast<unsigned>(ntohs(session.req.SenderPort)),
            ntohl(session.sid_addr), ntohl(session.sid_time.integer), ntohl(session.sid_time.fractional),
            ntohl(session.sid_rand), client->mode);
    // With nothing received there is no ratio to compute, so the line says so instead.
    if (counters.fw_msg == 0) {
        fprintf(stderr, "Session: %u, FW Lost packets: 0/0, no test packet received%s\n", static_cast<unsigned>(j),
                invalid);
    } else {
        fprintf(stderr, "Session: %u, FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%%s\n", static_cast<unsigned>(j),
                counters.fw_lst_msg, counters.fw_msg, loss_ratio(counters.fw_lst_msg, counters.fw_msg), invalid);
    }
    if (counters.duplicates != 0) {
        fprintf(stderr, "Session: %u, Duplicates: %u\n", static_cast<unsigned>(j), counters.duplicates);
    }
    if (reflector.strangers != 0) {
        fprintf(stderr, "Session: %u, Test packets from other hosts dropped: %u\n", static_cast<unsigned>(j),
                reflector.strangers);
    }
    const uint32_t rejected = reflector.security.rejected;
    if (rejected != 0) {
        fprintf(stderr, "Session: %u, Test packets discarded unanswered (authentication): %u\n",
                static_cast<unsigned>(j), rejected);
    }
    if (const uint64_t held_back = reflector.packet_lines.take_all_held_back(); held_back != 0) {
        fprintf(stderr, "Session: %u, Lines about its test packets not shown: %llu\n", static_cast<unsigned>(j),
                static_cast<unsigned long long>(held_back));
    }
}

void end_all_sessions(ServerState &state, Slot *client) {
    for_each_open_session(*client, [&](int j, TestSession &) { end_test_session(state, client, j); });
    back_to_configured(state, client);
}

// The session records stay in place; only sess_no returns to 0, so the next admitted session
// overwrites index 0. The idle period starts again from now.
void back_to_configured(ServerState &state, Slot *client) {
    client->shutdown_time = {};
    client->sess_no = 0;
    client->status = kConfigured;
    client->idle_since = state.clock.steady();
    state.changed = true;
}

// Frees the slot completely. A client with three open test sockets lowers used_sockets by four,
// one for the control connection and three for the sessions.
void cleanup_client(ServerState &state, Slot *client) {
    if (verbose_output()) {
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        fprintf(stderr, "Cleanup client %s\n", str_client);
    }
    close_descriptor(state, client->socket, {Watched::kControl, static_cast<int>(client - state.clients.data())});
    state.used_sockets -= 1;

    // Sessions that StartSessions started report their forward loss whatever
    // ends them; sessions admitted but never started close silently.
    const bool started = client->status == kTesting;
    // Runs before the slot is wiped, because the sockets, the counters and the peer address that
    // the report prints are all still in it.
    for_each_open_session(*client, [&](int j, TestSession &) {
        if (started) {
            end_test_session(state, client, j);
        } else {
            close_test_socket(state, client, j);
        }
    });
    *client = Slot{};  // kOffline; wipes the keys
    state.changed = true;
}

void release_all(ServerState &state) {
    for (Slot &client : state.clients) {
        // An offline slot has no counted socket, so cleaning it up would lower used_sockets
        // wrongly.
        if (client.status != kOffline) {
            cleanup_client(state, &client);
        }
    }
    if (state.turned_away != 0) {
        fprintf(stderr, "Connections turned away, all %zu slots in use: %llu\n", state.clients.size(),
                static_cast<unsigned long long>(state.turned_away));
    }
}

void client_address_text(const Slot &client, char (&text)[kAddressTextLength]) {
    address_text(client.peer, text);
}
