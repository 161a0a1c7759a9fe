#include "server/control.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/metrics.h"
#include "server/admission.h"
#include "server/control_framing.h"
#include "server/control_send.h"
#include "server/deadlines.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"

namespace {

constexpr uint32_t kGreetingCount = 1024;
const TWAMPTimestamp ZeroT = {0, 0};

constexpr const char kReflectorHeader[] =
    "\tSnd@\t,\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, TTL\t, SndTOS, FW_TOS, Int D\t, FWD [ms]\n";

}  // namespace

ServerGreeting make_greeting(uint32_t modes) {
    ServerGreeting greet{};
    greet.Modes = htonl(modes);
    for (uint8_t &octet : greet.Challenge) {
        octet = static_cast<uint8_t>(rand() % 16);
    }
    for (uint8_t &octet : greet.Salt) {
        octet = static_cast<uint8_t>(rand() % 16);
    }
    greet.Count = htonl(kGreetingCount);
    return greet;
}

int send_greeting(ServerState &state, uint16_t mode_mask, client_info *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    const ServerGreeting greet = make_greeting(static_cast<uint32_t>(client->mode) & mode_mask);
    const int result = static_cast<int>(send_control_message(client->socket, &greet, sizeof greet));
    if (result < 0) {
        report_peer_error(str_client, "Failed to send ServerGreeting message");
        cleanup_client(state, client);
    } else if ((authmode() & kSecurityModeMask) == 0) {
        report_peer_error(str_client, "Sent ServerGreeting message with Mode 0! Abort");
        cleanup_client(state, client);
    } else {
        printf("Sent ServerGreeting message to %s\n", str_client);
    }
    return result;
}

int receive_greet_response(ServerState &state, client_info *client, const uint8_t *octets, int length) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    if (length <= 0) {
        report_peer_error(str_client, "Failed to receive SetUpResponse");
        cleanup_client(state, client);
        return length;
    }
    SetUpResponse resp;
    std::memcpy(&resp, octets, sizeof resp);  // framing hands over whole messages only
    const uint32_t mode = ntohl(resp.Mode);
    if (verbose) {
        fprintf(stderr, "Received SetUpResponse message from %s with mode %d\n", str_client, static_cast<int>(mode));
    }
    int result = length;
    if ((static_cast<uint32_t>(client->mode) & mode & kSecurityModeMask) == 0) {
        perror("The client does not support any usable Mode");
        result = 0;
    }
    // The whole word, so reflect-octets and DSCP/ECN apply when the client asks.
    client->mode = static_cast<int>(mode);
    return result;
}

int send_start_serv(ServerState &state, client_info *client, TWAMPTimestamp StartTime) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    ServerStart msg{};
    const bool refused = StartTime.integer == 0 && StartTime.fractional == 0;
    msg.Accept = refused ? kAspectNotSupported : kOK;
    msg.StartTime = StartTime;
    const int result = static_cast<int>(send_control_message(client->socket, &msg, sizeof msg));
    if (result <= 0) {
        report_peer_error(str_client, "Failed to send ServerStart message");
        cleanup_client(state, client);
        return result;
    }
    client->status = kConfigured;
    if (verbose) {
        printf("ServerStart message sent to %s\n", str_client);
    }
    if (refused) {
        cleanup_client(state, client);
    }
    return result;
}

int send_start_ack(ServerState &, client_info *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    StartACK ack{};
    ack.Accept = kOK;
    const int result = static_cast<int>(send_control_message(client->socket, &ack, sizeof ack));
    if (result <= 0) {
        report_peer_error(str_client, "Failed to send StartACK message");
    } else if (verbose) {
        printf("StartACK message sent to %s\n", str_client);
    }
    return result;
}

int receive_start_sessions(ServerState &state, client_info *client) {
    const int rv = send_start_ack(state, client);
    if (rv <= 0) {
        return rv;
    }
    // Watched only after the StartACK: earlier packets wait in the socket.
    watch_test_sockets(state, client);
    client->status = kTesting;
    if (verbose) {
        fputs(kReflectorHeader, stderr);
    }
    return rv;
}

int receive_stop_sessions(ServerState &state, client_info *client) {
    client->shutdown_time = state.clock.steady();
    return 0;
}

namespace {

// A full table: the connection learns that no mode is on offer and is closed.
void refuse_connection(unique_fd fd, const sockaddr_storage &peer) {
    char str_client[kAddressTextLength];
    address_text(peer, str_client);
    const ServerGreeting greet = make_greeting(0);
    if (send_control_message(fd.get(), &greet, sizeof greet) < 0) {
        report_peer_error(str_client, "Failed to send ServerGreeting message");
    } else {
        report_peer_error(str_client, "Sent ServerGreeting message with Mode 0! Abort");
    }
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
        if (rv > 0) {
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

void serve_buffered_messages(ServerState &state, client_info *client) {
    std::size_t offset = 0;
    int length = 0;
    while (client->status != kOffline) {
        const Framing framing = frame_message(*client, offset, &length);
        if (framing == Framing::kUnknown) {
            offset = client->buffered;  // unknown command: the rest is dropped, no reply
            break;
        }
        if (framing == Framing::kPartial) {
            break;
        }
        serve_message(state, client, client->buffer + offset, length);
        offset += static_cast<std::size_t>(length);
    }
    if (client->status != kOffline) {  // a released record is zero already
        drop_served_octets(client, offset);
    }
}

}  // namespace

int take_connection(ServerState &state, unique_fd fd, const sockaddr_storage &peer) {
    const int pos = find_empty_client(state.clients, kMaxClients);
    if (pos < 0) {
        refuse_connection(std::move(fd), peer);
        return -1;
    }
    place_connection(state, pos, fd.release(), peer, kConnected);
    send_greeting(state, static_cast<uint16_t>(kAllModesMask), &state.clients[pos]);
    return pos;
}

void serve_control_connection(ServerState &state, client_info *client) {
    // Every message is at most 164 octets, so fewer than that are ever left
    // over and there is always room.
    ssize_t received;
    do {
        received = recv(client->socket, client->buffer + client->buffered, sizeof client->buffer - client->buffered,
                        MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == EAGAIN) {
        return;  // the readiness was gone by the time of the receive
    }
    state.changed = true;
    if (received <= 0) {
        if (client->status == kConnected) {
            receive_greet_response(state, client, nullptr, static_cast<int>(received));  // reports, releases
        } else {
            cleanup_client(state, client);
        }
        return;
    }
    client->buffered += static_cast<std::size_t>(received);
    client->idle_since = state.clock.steady();
    serve_buffered_messages(state, client);
}
