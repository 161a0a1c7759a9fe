#include "server/control.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/security/mode_choice.h"
#include "common/security/security_failure.h"
#include "common/security/set_up.h"
#include "server/admission.h"
#include "server/control_framing.h"
#include "server/control_reply.h"
#include "server/control_send.h"
#include "server/deadlines.h"
#include "server/journal.h"
#include "server/key_settings.h"
#include "server/protected_framing.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"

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

namespace {

// Sends the greeting with Modes = client->mode & mode_mask; a greeting that
// offers no security mode (authmode 0) ends the connection.
Verdict send_greeting(uint16_t mode_mask, Slot *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    ServerGreeting greet = make_greeting(static_cast<uint32_t>(client->mode) & mode_mask);
    if (modes_need_key(ntohl(greet.Modes))) {
        // Challenge and Salt from the cryptographic source (RFC 4086); the
        // check of the SetUpResponse needs them again.
        if (!fill_greeting_secrets(&greet, greeting_count())) {
            report_peer_line(str_client, failure_text(SecurityFailure::kCryptoFailure));
            return Verdict::kRelease;
        }
        client->security.greeting = greet;
    }
    if (send_control_message(client->socket.get(), &greet, sizeof greet) < 0) {
        report_peer_error(str_client, "Failed to send ServerGreeting message");
        return Verdict::kRelease;
    }
    if ((authmode() & kSecurityModeMask) == 0) {
        report_peer_reason(str_client, "Sent ServerGreeting message with Mode 0! Abort", "no security mode offered");
        return Verdict::kRelease;
    }
    printf("Sent ServerGreeting message to %s\n", str_client);
    return Verdict::kGoOn;
}

// The failed receive (`received` < 0) or close that ended the wait for a
// SetUpResponse.
void report_no_greet_response(const Slot &client, ssize_t received) {
    const int saved = errno;
    char str_client[kAddressTextLength];
    client_address_text(client, str_client);
    errno = saved;
    if (received < 0) {
        report_peer_error(str_client, "Failed to receive SetUpResponse");
    } else {
        report_peer_reason(str_client, "Failed to receive SetUpResponse", "connection closed by the peer");
    }
}

const char *mode_check_reason(ModeCheck check) {
    switch (check) {
    case ModeCheck::kGaveUp:
        return "no security mode chosen";
    case ModeCheck::kSeveralSecurityBits:
        return "several security modes chosen";
    case ModeCheck::kNotOffered:
        return "a security mode not offered chosen";
    case ModeCheck::kAccepted:
        break;
    }
    return "accepted";
}

// Handles a whole SetUpResponse. True when a usable mode was chosen; false
// when none was (the refusal's Accept is kept for the ServerStart).
bool receive_greet_response(Slot *client, const uint8_t *octets) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    SetUpResponse resp;
    std::memcpy(&resp, octets, sizeof resp);  // framing hands over whole messages only
    const uint32_t mode = ntohl(resp.Mode);
    if (verbose_output()) {
        fprintf(stderr, "Received SetUpResponse message from %s with mode %d\n", str_client, static_cast<int>(mode));
    }
    bool usable = true;
    SlotSecurity &security = client->security;
    // Exactly one security bit, and one that was offered (RFC 4656 section 3.1).
    const ModeCheck check = check_chosen_mode(static_cast<uint32_t>(client->mode), mode);
    if (check != ModeCheck::kAccepted) {
        fprintf(stderr, "%sThe client does not support any usable Mode: %s\n", error_mark(), mode_check_reason(check));
        security.refusal = accept_for_mode_check(check);
        usable = false;
    } else if (control_protected(mode)) {
        SecurityFailure failure = SecurityFailure::kCryptoFailure;
        if (!accept_set_up(security, resp, &failure)) {
            report_peer_line(str_client, failure_text(failure));
            security.refusal = failure_action(failure).accept;
            usable = false;
        }
    }
    // The whole word, so reflect-octets and DSCP/ECN apply when the client asks.
    client->mode = static_cast<int>(mode);
    return usable;
}

// Sends ServerStart: Accept kOK with StartTime, or the refusal when StartTime
// is zero, which ends the connection.
Verdict send_start_serv(Slot *client, TWAMPTimestamp StartTime) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    ServerStart msg{};
    const bool refused = StartTime.integer == 0 && StartTime.fractional == 0;
    SlotSecurity &security = client->security;
    msg.Accept = refused ? security.refusal : static_cast<uint8_t>(kOK);
    msg.StartTime = StartTime;
    const bool protect = !refused && control_protected(static_cast<uint32_t>(client->mode));
    if (protect && !seal_server_start(security, &msg)) {
        report_peer_line(str_client, failure_text(SecurityFailure::kCryptoFailure));
        return Verdict::kRelease;
    }
    if (send_control_message(client->socket.get(), &msg, sizeof msg) <= 0) {
        report_peer_error(str_client, "Failed to send ServerStart message");
        return Verdict::kRelease;
    }
    client->status = kConfigured;
    if (verbose_output()) {
        printf("ServerStart message sent to %s\n", str_client);
    }
    if (verbose_output() && protect) {
        printf("Control connection with %s in %s mode\n", str_client, mode_name(static_cast<uint32_t>(client->mode)));
    }
    return refused ? Verdict::kRelease : Verdict::kGoOn;
}

Verdict send_start_ack(Slot *client) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    StartACK ack{};
    ack.Accept = kOK;
    if (send_reply(*client, &ack) <= 0) {
        report_peer_error(str_client, "Failed to send StartACK message");
        return Verdict::kRelease;
    }
    if (verbose_output()) {
        printf("StartACK message sent to %s\n", str_client);
    }
    return Verdict::kGoOn;
}

// StartSessions: StartACK, then the sessions' sockets are watched and the slot
// is kTesting.
Verdict receive_start_sessions(ServerState &state, Slot *client) {
    if (send_start_ack(client) == Verdict::kRelease) {
        return Verdict::kRelease;
    }
    // Watched only after the StartACK: earlier packets wait in the socket.
    watch_test_sockets(state, client);
    client->sessions_in_progress = 0;
    for_each_open_session(*client, [&](int, const TestSession &) { client->sessions_in_progress += 1; });
    client->status = kTesting;
    if (verbose_output()) {
        fputs(kReflectorHeader, stderr);
    }
    return Verdict::kGoOn;
}

// StopSessions: records the stop time. One whose Number of Sessions is not
// the number in progress ends the connection, its results marked invalid
// (RFC 5357 section 3.8).
Verdict receive_stop_sessions(ServerState &state, Slot *client, const uint8_t *message) {
    StopSessions stop;
    std::memcpy(&stop, message, sizeof stop);
    const uint32_t named = ntohl(stop.SessionsNo);
    if (named != client->sessions_in_progress) {
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        fprintf(stderr, "%s[%s] StopSessions for %u sessions, %u in progress: connection closed, results invalid\n",
                error_mark(), str_client, named, client->sessions_in_progress);
        if (client->status == kTesting) {
            for_each_open_session(*client, [&](int j, const TestSession &) {
                end_test_session(state, client, j, SessionEnd::kInvalid);
            });
        }
        return Verdict::kRelease;
    }
    client->sessions_in_progress = 0;
    if (client->status == kTesting) {
        client->shutdown_time = state.clock.steady();
    }
    return Verdict::kGoOn;
}

// A full table: the connection learns that no mode is on offer and is closed.
void refuse_connection(unique_fd fd, const sockaddr_storage &peer) {
    char str_client[kAddressTextLength];
    address_text(peer, str_client);
    const ServerGreeting greet = make_greeting(0);
    if (send_control_message(fd.get(), &greet, sizeof greet) < 0) {
        report_peer_error(str_client, "Failed to send ServerGreeting message");
    } else {
        report_peer_reason(str_client, "Sent ServerGreeting message with Mode 0! Abort",
                           "all connection slots are in use");
    }
}

Verdict serve_configured_command(ServerState &state, Slot *client, const uint8_t *message) {
    if (message[0] == kStartSessions) {
        return receive_start_sessions(state, client);
    }
    if (message[0] == kRequestTWSession) {
        RequestSession req;
        std::memcpy(&req, message, sizeof req);
        return receive_request_session(state, client, &req) ? Verdict::kGoOn : Verdict::kRelease;
    }
    // kStopSessions (no reply): sessions REFWAIT ended may be in progress.
    return receive_stop_sessions(state, client, message);
}

Verdict serve_message(ServerState &state, Slot *client, const uint8_t *message) {
    switch (client->status) {
    case kConnected:
        return send_start_serv(client, receive_greet_response(client, message) ? state.StartTime : ZeroT);
    case kConfigured:
        return serve_configured_command(state, client, message);
    case kTesting:
        if (message[0] == kStopSessions) {
            return receive_stop_sessions(state, client, message);
        }
        if (stopped(*client)) {
            // RFC 5357 section 3.8 lets a client set up new sessions after
            // StopSessions; moving on ends the old ones' Timeout window.
            end_all_sessions(state, client);
            return serve_configured_command(state, client, message);
        }
        // RequestSession / StartSessions while sessions run: ignored.
        return Verdict::kGoOn;
    case kOffline:
        break;
    }
    return Verdict::kGoOn;
}

// A protected stream that cannot go on: a message whose HMAC does not
// verify is never acted on (RFC 4656 section 3.2); an unknown command is
// answered with Accept 3 (RFC 5357 section 3.5), but its length, hence the
// rest of the stream, is unknown. Either way the connection ends.
Verdict end_protected_stream(Slot *client, SecurityFailure failure) {
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);
    report_peer_line(str_client, failure_text(failure));
    const FailureAction action = failure_action(failure);
    if (action.reply == FailureReply::kAcceptSession) {
        AcceptSession acc{};
        acc.Accept = action.accept;
        send_reply(*client, &acc);
    }
    return Verdict::kRelease;
}

Verdict serve_buffered_messages(ServerState &state, Slot *client) {
    std::size_t offset = 0;
    int length = 0;
    for (;;) {
        ControlReceiver &receiver = client->security.chan.receive;
        const bool protect = receiver.protected_stream();
        const Framing framing = protect ? frame_protected_message(receiver, client, offset, &length)
                                        : frame_message(*client, offset, &length);
        if (framing == Framing::kRejected || (protect && framing == Framing::kUnknown)) {
            return end_protected_stream(client, framing == Framing::kRejected ? SecurityFailure::kBadControlHmac
                                                                               : SecurityFailure::kUnknownCommand);
        }
        if (framing == Framing::kUnknown) {
            offset = client->buffered;  // unknown command: the rest is dropped, no reply
            break;
        }
        if (framing == Framing::kPartial) {
            break;
        }
        if (serve_message(state, client, client->buffer + offset) == Verdict::kRelease) {
            return Verdict::kRelease;
        }
        offset += static_cast<std::size_t>(length);
    }
    drop_served_octets(client, offset);
    return Verdict::kGoOn;
}

// The one place a step's verdict releases the slot.
void act_on(ServerState &state, Slot *client, Verdict verdict) {
    if (verdict == Verdict::kRelease) {
        cleanup_client(state, client);
    }
}

// One receive appended to the slot's buffer, then its whole messages served.
Verdict receive_control_octets(ServerState &state, Slot *client) {
    // Every message is at most 164 octets, so fewer than that are ever left
    // over and there is always room.
    ssize_t received;
    do {
        received = recv(client->socket.get(), client->buffer + client->buffered,
                        sizeof client->buffer - client->buffered, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == EAGAIN) {
        return Verdict::kGoOn;  // the readiness was gone by the time of the receive
    }
    state.changed = true;
    if (received <= 0) {
        if (client->status == kConnected) {
            report_no_greet_response(*client, received);
        }
        return Verdict::kRelease;
    }
    client->buffered += static_cast<std::size_t>(received);
    client->idle_since = state.clock.steady();
    return serve_buffered_messages(state, client);
}

}  // namespace

int take_connection(ServerState &state, unique_fd fd, const sockaddr_storage &peer) {
    const int pos = find_empty_client(state.clients.data(), static_cast<int>(state.clients.size()));
    if (pos < 0) {
        refuse_connection(std::move(fd), peer);
        state.turned_away += 1;
        return -1;
    }
    place_connection(state, pos, std::move(fd), peer, kConnected);
    Slot *client = &state.clients[pos];
    act_on(state, client, send_greeting(static_cast<uint16_t>(kAllModesMask), client));
    return pos;
}

void serve_control_connection(ServerState &state, Slot *client) {
    act_on(state, client, receive_control_octets(state, client));
}
