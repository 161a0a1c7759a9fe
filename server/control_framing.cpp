#include "server/control_framing.h"

#include <sys/socket.h>

#include <cstring>

#include "common/twamp.h"
#include "server/admission.h"
#include "server/control.h"
#include "server/server_state.h"
#include "server/session_end.h"

namespace {

const TWAMPTimestamp ZeroT = {0, 0};

bool stopped(const client_info &client) {
    return client.shutdown_time.tv_sec != 0 || client.shutdown_time.tv_usec != 0;
}

void serve_configured_command(ServerState &state, client_info *client, const uint8_t *message, int length) {
    int rv = length;
    if (message[0] == kStartSessions) {
        rv = receive_start_sessions(state, client);
    } else if (message[0] == kRequestTWSession) {
        RequestSession req;
        std::memcpy(&req, message, sizeof req);
        rv = receive_request_session(state, client, &req);
    }
    // kStopSessions with nothing started: consumed, no reply.
    if (rv <= 0) {
        cleanup_client(state, client);
    }
}

void serve_message(ServerState &state, client_info *client, const uint8_t *message, int length) {
    switch (client->status) {
    case kConnected: {
        const int rv = receive_greet_response(state, client, message, length);
        if (rv > 32) {
            send_start_serv(state, client, state.StartTime);
        } else if (client->status != kOffline) {
            send_start_serv(state, client, ZeroT);
        }
        break;
    }
    case kConfigured:
        serve_configured_command(state, client, message, length);
        break;
    case kTesting:
        if (message[0] == kStopSessions) {
            receive_stop_sessions(state, client);
        } else if (stopped(*client)) {
            // RFC 5357 section 3.8 lets a client set up new sessions after
            // StopSessions; moving on ends the old ones' Timeout window.
            end_all_sessions(state, client);
            serve_configured_command(state, client, message, length);
        }
        // RequestSession / StartSessions while sessions run: ignored.
        break;
    case kOffline:
        break;
    }
}

}  // namespace

int control_message_length(ClientStatus status, uint8_t first) {
    switch (status) {
    case kConnected:
        return static_cast<int>(sizeof(SetUpResponse));
    case kConfigured:
    case kTesting:
        if (first == kRequestTWSession) {
            return static_cast<int>(sizeof(RequestSession));
        }
        if (first == kStartSessions) {
            return static_cast<int>(sizeof(StartSessions));
        }
        if (first == kStopSessions) {
            return static_cast<int>(sizeof(StopSessions));
        }
        return -1;
    case kOffline:
        break;
    }
    return -1;
}

void serve_buffered_messages(ServerState &state, client_info *client) {
    std::size_t offset = 0;
    while (client->status != kOffline && offset < client->buffered) {
        const int needed = control_message_length(client->status, client->buffer[offset]);
        if (needed < 0) {
            offset = client->buffered;  // unknown command: the rest is dropped, no reply
            break;
        }
        if (client->buffered - offset < static_cast<std::size_t>(needed)) {
            break;
        }
        serve_message(state, client, client->buffer + offset, needed);
        offset += static_cast<std::size_t>(needed);
    }
    if (client->status == kOffline) {
        return;  // released: the record is zero already
    }
    std::memmove(client->buffer, client->buffer + offset, client->buffered - offset);
    client->buffered -= offset;
}

void serve_control_connection(ServerState &state, client_info *client) {
    // Every message is at most 164 octets, so fewer than that are ever left
    // over and there is always room.
    const ssize_t received =
        recv(client->socket, client->buffer + client->buffered, sizeof client->buffer - client->buffered, 0);
    if (received <= 0) {
        if (client->status == kConnected) {
            receive_greet_response(state, client, nullptr, static_cast<int>(received));  // reports, releases
        } else {
            cleanup_client(state, client);
        }
        return;
    }
    client->buffered += static_cast<std::size_t>(received);
    client->idle_since = state.clock();
    serve_buffered_messages(state, client);
}
