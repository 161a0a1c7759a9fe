/*
 * Finds free slots in the client table, gives a client's address as text or as a socket address,
 * and releases a slot. The configured socket family, not the record, selects which address member
 * is read. A released slot ends as kOffline, the state the search for a free one looks for.
 */
#include "server/client_table.h"

#include <cstdio>
#include <cstring>

#include "common/metrics.h"
#include "server/server_state.h"
#include "server/session_end.h"
#include "server/settings.h"

// Returns the lowest free index, or -1 when the table is full.
int find_empty_client(const client_info *clients, int max_clients) {
    for (int i = 0; i < max_clients; i++) {
        if (clients[i].status == kOffline) {
            return i;
        }
    }
    return -1;
}

void client_address_text(const client_info &client, char (&text)[kAddressTextLength]) {
    text[0] = '\0';
    if (socket_family() == AF_INET6) {
        inet_ntop(AF_INET6, &client.addr6.sin6_addr, text, kAddressTextLength);
    } else {
        inet_ntop(AF_INET, &client.addr.sin_addr, text, kAddressTextLength);
    }
}

sockaddr_storage client_peer(const client_info &client) {
    // Zeroed first, so the octets beyond the shorter IPv4 address are defined.
    sockaddr_storage peer = {};
    if (socket_family() == AF_INET6) {
        std::memcpy(&peer, &client.addr6, sizeof client.addr6);
        peer.ss_family = AF_INET6;
    } else {
        std::memcpy(&peer, &client.addr, sizeof client.addr);
        peer.ss_family = AF_INET;
    }
    return peer;
}

void cleanup_client(ServerState &state, client_info *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    if (verbose) {
        fprintf(stderr, "Cleanup client %s\n", str_client);
    }
    close_descriptor(state, client->socket);
    // The control connection counts as a used socket too: releasing a client with 3 open sessions
    // that never started takes 4 off here, 1 now and 3 in the loop.
    state.used_sockets -= 1;

    // Sessions that StartSessions started report their forward loss whatever
    // ends them; sessions admitted but never started close silently.
    const bool started = client->status == kTesting;
    for (int j = 0; j < client->sess_no && j < kMaxSessionsPerClient; j++) {
        if (client->sessions[j].socket <= 0) {
            continue;
        }
        if (started) {
            end_test_session(state, client, j);
        } else {
            close_descriptor(state, client->sessions[j].socket);
            client->sessions[j].socket = -1;
            state.used_sockets -= 1;
        }
    }
    // Wiping comes last, because the steps above still need the status, session count and
    // descriptors.
    std::memset(client, 0, sizeof *client);
    client->status = kOffline;
}
