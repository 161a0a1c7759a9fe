#include "server/control.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/metrics.h"
#include "server/control_send.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace {

constexpr uint32_t kGreetingCount = 1024;
constexpr int kShortestSetUpResponse = 33;  // 32 octets or fewer are refused

constexpr const char kReflectorHeader[] =
    "\tSnd@\t,\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, TTL\t, SndTOS, FW_TOS, Int D\t, FWD [ms]\n";

}  // namespace

ServerGreeting make_greeting(uint32_t modes) {
    ServerGreeting greet;
    std::memset(&greet, 0, sizeof greet);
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
    if (length < kShortestSetUpResponse) {
        report_peer_error(str_client, "Failed to receive SetUpResponse");
        cleanup_client(state, client);
        return length;
    }
    SetUpResponse resp;
    std::memset(&resp, 0, sizeof resp);
    const std::size_t copied = static_cast<std::size_t>(length) < sizeof resp ? static_cast<std::size_t>(length) : sizeof resp;
    std::memcpy(&resp, octets, copied);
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
    ServerStart msg;
    std::memset(&msg, 0, sizeof msg);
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
    StartACK ack;
    std::memset(&ack, 0, sizeof ack);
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
    const struct timeval now = state.clock();
    for (int j = 0; j < client->sess_no && j < kMaxSessionsPerClient; j++) {
        if (client->sessions[j].socket > 0) {
            watch_descriptor(state, client->sessions[j].socket);
            client->sessions[j].last_packet_time = now;
        }
    }
    client->status = kTesting;
    if (verbose) {
        fputs(kReflectorHeader, stderr);
    }
    return rv;
}

int receive_stop_sessions(ServerState &state, client_info *client) {
    client->shutdown_time = state.clock();
    return 0;
}
