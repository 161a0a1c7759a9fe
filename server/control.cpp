#include "server/control.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/metrics.h"
#include "common/security/mode_choice.h"
#include "common/security/security_failure.h"
#include "common/security/set_up.h"
#include "server/admission.h"
#include "server/control_framing.h"
#include "server/control_send.h"
#include "server/deadlines.h"
#include "server/key_settings.h"
#include "server/protected_framing.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"
#include "server/slot_security.h"

namespace {

constexpr uint32_t kGreetingCount = 1024;
const TWAMPTimestamp ZeroT = {0, 0};

constexpr const char kReflectorHeader[] =
    "\tSnd@\t,\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, TTL\t, SndTOS, FW_TOS, Int D\t, FWD [ms]\n";

// The KeyID and Token of a SetUpResponse in mode 2, 4 or 8 (RFC 4656 section
// 3.1); when they verify, the client's stream starts with its Client-IV.
bool accept_set_up(SlotSecurity &security, const SetUpResponse &resp, SecurityFailure *failure) {
    switch (check_set_up_secrets(security.greeting, resp, server_keys(), &security.keys)) {
    case SetUpCheck::kOk:
        break;
    case SetUpCheck::kUnknownKeyId:
        *failure = SecurityFailure::kUnknownKeyId;
        return false;
    case SetUpCheck::kBadToken:
        *failure = SecurityFailure::kBadToken;
        return false;
    case SetUpCheck::kCryptoFailure:
        *failure = SecurityFailure::kCryptoFailure;
        return false;
    }
    if (security.chan.receive.start(security.keys, std::span<const uint8_t, kAesBlock>(resp.ClientIV)) !=
        ControlCheck::kOk) {
        *failure = SecurityFailure::kCryptoFailure;
        return false;
    }
    return true;
}

// Accept 0 in mode 2, 4 or 8: a random Server-IV starts the server's stream,
// whose first block is the ServerStart's Start-Time (RFC 4656 section 3.1).
bool seal_server_start(SlotSecurity &security, ServerStart *msg) {
    return fill_server_iv(msg) &&
           security.chan.send.start(security.keys, std::span<const uint8_t, kAesBlock>(msg->ServerIV)) ==
               ControlCheck::kOk &&
           security.chan.send.seal_server_start(msg) == ControlCheck::kOk;
}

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
    ServerGreeting greet = make_greeting(static_cast<uint32_t>(client->mode) & mode_mask);
    if (modes_need_key(ntohl(greet.Modes))) {
        // Challenge and Salt from the cryptographic source (RFC 4086); the
        // check of the SetUpResponse needs them again.
        if (!fill_greeting_secrets(&greet, greeting_count())) {
            report_peer_line(str_client, failure_text(SecurityFailure::kCryptoFailure));
            cleanup_client(state, client);
            return -1;
        }
        slot_security(state, client).greeting = greet;
    }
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
    SlotSecurity &security = slot_security(state, client);
    // Exactly one security bit, and one that was offered (RFC 4656 section 3.1).
    const ModeCheck check = check_chosen_mode(static_cast<uint32_t>(client->mode), mode);
    if (check != ModeCheck::kAccepted) {
        perror("The client does not support any usable Mode");
        security.refusal = accept_for_mode_check(check);
        result = 0;
    } else if (control_protected(mode)) {
        SecurityFailure failure = SecurityFailure::kCryptoFailure;
        if (!accept_set_up(security, resp, &failure)) {
            report_peer_line(str_client, failure_text(failure));
            security.refusal = failure_action(failure).accept;
            result = 0;
        }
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
    SlotSecurity &security = slot_security(state, client);
    msg.Accept = refused ? security.refusal : static_cast<uint8_t>(kOK);
    msg.StartTime = StartTime;
    const bool protect = !refused && control_protected(static_cast<uint32_t>(client->mode));
    if (protect && !seal_server_start(security, &msg)) {
        report_peer_line(str_client, failure_text(SecurityFailure::kCryptoFailure));
        cleanup_client(state, client);
        return -1;
    }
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
    if (verbose && protect) {
        printf("Control connection with %s in %s mode\n", str_client, mode_name(static_cast<uint32_t>(client->mode)));
    }
    if (refused) {
        cleanup_client(state, client);
    }
    return result;
}

int send_start_ack(ServerState &state, client_info *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    StartACK ack{};
    ack.Accept = kOK;
    const int result = static_cast<int>(send_reply(state, client, &ack));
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

// A protected stream that cannot go on: a message whose HMAC does not
// verify is never acted on (RFC 4656 section 3.2); an unknown command is
// answered with Accept 3 (RFC 5357 section 3.5), but its length, hence the
// rest of the stream, is unknown. Either way the connection ends.
void end_protected_stream(ServerState &state, client_info *client, SecurityFailure failure) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    report_peer_line(str_client, failure_text(failure));
    const FailureAction action = failure_action(failure);
    if (action.reply == FailureReply::kAcceptSession) {
        AcceptSession acc{};
        acc.Accept = action.accept;
        send_reply(state, client, &acc);
    }
    cleanup_client(state, client);
}

void serve_buffered_messages(ServerState &state, client_info *client) {
    std::size_t offset = 0;
    int length = 0;
    while (client->status != kOffline) {
        ControlReceiver &receiver = slot_security(state, client).chan.receive;
        const bool protect = receiver.protected_stream();
        const Framing framing = protect ? frame_protected_message(receiver, client, offset, &length)
                                        : frame_message(*client, offset, &length);
        if (framing == Framing::kRejected || (protect && framing == Framing::kUnknown)) {
            end_protected_stream(state, client,
                                 framing == Framing::kRejected ? SecurityFailure::kBadControlHmac
                                                               : SecurityFailure::kUnknownCommand);
            return;
        }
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
