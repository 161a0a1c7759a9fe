/*
 * Prepares the test sessions of a run over an open TWAMP-Control connection. For each one it opens
 * a local UDP test socket, requests a session that names the socket's port, and on acceptance
 * stores the server's port, the server octets and, in protected modes, a packet cipher in the
 * entry. A socket that cannot be opened or a refusal costs only that session, while a failed
 * request or cipher setup stops the whole preparation.
 */
#include "client/sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "client/reflected_octets.h"
#include "client/text_stream.h"
#include "common/address.h"
#include "common/security/mode_choice.h"
#include "common/sender/session_socket.h"

namespace {

constexpr int kReceiveTimeoutSec = 2;  // the reply window of a test packet, as a receive timeout

void print_sid(const AcceptedSession &session) {
    // Copying into words avoids reading the octets through a misaligned pointer, and ntohl makes
    // them print in the order they have in the SID. The 4 in the format is a minimum width, so
    // larger words print in full.
    uint32_t words[4] = {};
    std::memcpy(words, session.sid.data(), sizeof words);
    fprintf(stderr, "SID: 0x%04X.%04X.%04X.%04X \n", ntohl(words[0]), ntohl(words[1]), ntohl(words[2]),
            ntohl(words[3]));
}

}  // namespace

SessionRequest session_request_for(const ClientSettings &s, uint16_t testport) {
    SessionRequest request;
    request.sender_port = testport;
    request.receiver_port = static_cast<uint16_t>(s.port_recv);  // the same one for every session
    request.packet_length = s.payload_len;
    // The DSCP is the upper six bits of the TOS octet: TOS 184 gives DSCP 46.
    request.dscp = static_cast<uint8_t>(s.snd_tos >> 2);
    request.octets_to_be_reflected = s.otbr;
    request.pad_length_to_reflect = kOctetsToReflect;
    return request;
}

// Fills the entry only on success; on failure *why gets the reason and the entry stays as it was.
bool open_test_socket(const ClientSettings &s, twamp_test_info *entry, std::string *why) {
    TestSocketRequest request;
    request.family = s.socket_family;
    request.tos = s.snd_tos;
    request.first_port = static_cast<uint16_t>(s.port_send);
    request.receive_timeout_sec = kReceiveTimeoutSec;
    TestSocket opened = open_test_socket(request);
    // These messages are printed whether or not a socket was opened in the end.
    for (std::size_t i = 0; i < opened.problem_count; ++i) {
        fprintf(stderr, "%s\n", opened.problems[i]);
    }
    switch (opened.failure) {
    case TestSocketFailure::kNone:
        break;
    case TestSocketFailure::kSocket:
        *why = std::string("Error opening socket: ") + strerror(opened.error);
        return false;
    case TestSocketFailure::kBind:
        *why = std::string("Couldn't find a port to bind to: ") + strerror(opened.error);
        return false;
    }
    // The entry takes over the descriptor, which from here on closes with it.
    entry->testfd = std::move(opened.fd);
    entry->testport = opened.port;
    return true;
}

// True does not mean that every session was set up: *sessions may hold fewer than test_sessions_no
// entries, or none. Those left out are listed in *not_measured, if given, by their number in the
// request loop.
bool request_sessions(ControlConnection *conn, const ClientSettings &s, std::vector<twamp_test_info> *sessions,
                      ClientFailure *failure, std::vector<SessionNotMeasured> *not_measured) {
    const ControlClient &control = *conn->control;
    const auto not_measured_as = [&](uint32_t i, std::string reason) {
        if (not_measured != nullptr) {
            not_measured->push_back({i, std::move(reason)});
        }
    };
    for (uint32_t i = 0; i < s.test_sessions_no; ++i) {
        twamp_test_info e;
        std::string why;
        // The socket comes first because the request must carry the port it was bound to.
        if (!open_test_socket(s, &e, &why)) {
            not_measured_as(i, why);
            continue;
        }
        const SessionRequest request = session_request_for(s, e.testport);
        if (s.verbose) {
            fprintf(text_out(), "Sending RequestTWSession for Receiver port %d...\n", request.receiver_port);
        }
        if (!request_session(conn, request, failure)) {
            return false;
        }
        if (control.last_accept() != kOK) {
            not_measured_as(i, std::string("refused by the server: ") + get_accept_str(control.last_accept()));
            continue;  // the socket closes with e
        }
        // The last accepted session belongs to the request just answered, since refusals have
        // already left this iteration.
        const AcceptedSession &accepted = control.accepted().back();
        // Test packets go to the port the server accepted, which may differ from the one
        // requested.
        e.port = accepted.server_port;
        if (test_packets_protected(conn->workmode)) {
            // The session's packet keys come from its SID (RFC 4656 section 4.1.2).
            e.cipher = std::make_unique<TestSessionCipher>();
            if (!e.cipher->init(std::span<const uint8_t, kSidLength>(accepted.sid), control.session_keys())) {
                fail_security(failure, SecurityFailure::kCryptoFailure);
                return false;
            }
        }
        if (s.verbose) {
            fprintf(text_out(), "Received Accept-Session for Receiver port %d...\n", e.port);
            print_sid(accepted);
        }
        e.serveroct = accepted.server_octets;
        // The number printed is the position the entry is about to take in *sessions, not `i`: if
        // the first request was refused, the second prints as session 0.
        if (s.verbose) {
            // An IPv6 address with its port in brackets: [2001:db8::1]:862.
            fprintf(stderr, "#Session \t%d, Sender  \t%s, Receiver \t%s, Mode: %d\n",
                    static_cast<int>(sessions->size()), endpoint_text(conn->str_host, e.testport).c_str(),
                    endpoint_text(conn->str_serv, e.port).c_str(), static_cast<int>(conn->workmode));
        }
        if (conn->workmode & kModeReflectOctets) {
            fprintf(stderr, "Octets to be reflected: %u, Reflected octets: %d, Server Octets: %d\n", s.otbr,
                    accepted.reflected_octets, ntohs(e.serveroct));
        }
        // The entry owns its socket and cipher, so it is moved, and nothing may use `e`
        // afterwards.
        sessions->push_back(std::move(e));
    }
    if (s.verbose) {
        fprintf(stderr, "Nb of Packets \t%u, Packet length \t%d, DSCP \t%d, TOS \t%d\n", s.test_sessions_msg,
                s.payload_len, s.snd_tos >> 2, s.snd_tos);
    }
    return true;
}
