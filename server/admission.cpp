#include "server/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/address.h"
#include "common/arrival.h"
#include "common/security/crypto.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "server/tos.h"
#include "common/unique_fd.h"
#include "server/control_reply.h"
#include "server/journal.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"

namespace {

constexpr uint8_t kTestTtl = 255;

// The requested port once, then ports drawn from port_min to port_min + 999.
// Returns the bound port (network order); *check_time ends at -1 when none.
bool bind_test_socket(int test_socket, uint16_t requested, int *check_time, uint16_t *bound) {
    uint16_t port = requested;
    for (;;) {
        const int taken = (*check_time)--;
        if (taken == 0) {
            return false;
        }
        const sockaddr_storage local = wildcard_address(socket_family(), port);
        if (bind(test_socket, reinterpret_cast<const sockaddr *>(&local), address_length(socket_family())) == 0) {
            *bound = port;
            return true;
        }
        port = htons(static_cast<uint16_t>(port_min() + rand() % kTestPortRange));
    }
}

// Port 0 leaves the choice to the system; the port it chose is the one to
// announce.
uint16_t bound_port(int test_socket, uint16_t port) { return port != 0 ? port : socket_local_port(test_socket); }

// What the admission of one request comes to.
enum class Admission {
    kAccepted,
    kRefused,      // Accept 5 goes back; the connection stays
    kUnsupported,  // Accept 3 goes back; the connection stays
    kFailed,       // reported; nothing more is sent and the slot is released
};

bool reflect_octets_mode(const Slot &client) { return (static_cast<uint32_t>(client.mode) & kModeReflectOctets) != 0; }

// RFC 6038 sections 4.2 and 4.3: in reflect-octets mode, the Length of
// padding to reflect (L) must fit in the Padding Length (P) together with
// what this reflector cuts from the padding to make the reflection as long as
// the sender's packet (27 octets, 56 in modes 2 and 4; none in symmetrical
// mode, whose sender packet carries that much more); otherwise Accept 3. A
// request for no octets (L = 0) is served as without the mode.
Admission check_reflect_octets(const Slot &client, const RequestSession &req) {
    if (!reflect_octets_mode(client)) {
        return Admission::kAccepted;
    }
    const uint32_t mode = static_cast<uint32_t>(client.mode);
    const uint64_t wanted = ntohs(req.PadLenghtToReflect);
    const uint64_t padding = ntohl(req.PaddingLength);
    const uint64_t truncated = (mode & KModeSymmetrical) != 0 ? 0 : test_packets_protected(mode) ? 56 : 27;
    const uint64_t room = kMaxTestPacket - test_packet_layout(mode).reflected_at;
    if (wanted != 0 && (padding < wanted + truncated || wanted > room)) {
        return Admission::kUnsupported;
    }
    return Admission::kAccepted;
}

// The connection's and the server's limits (RFC 5357 section 3.5: Accept 5,
// a temporary resource limitation).
Admission check_limits(const ServerState &state, const Slot &client) {
    if (state.used_sockets > used_socket_limit() || client.sess_no >= max_sessions()) {
        fprintf(stderr, "%skTemporaryResourceLimitation: used_sockets [%d], sess_no [%d]\n", warning_mark(),
                state.used_sockets, client.sess_no);
        return Admission::kRefused;
    }
    return Admission::kAccepted;
}

// A UDP socket bound to the requested port or, failing that, a drawn one.
// Sets *port (network order) to the port to announce.
Admission open_test_socket(const Slot &client, const RequestSession &req, unique_fd *test_socket, uint16_t *port) {
    test_socket->reset(socket(socket_family(), SOCK_DGRAM, 0));
    if (!test_socket->valid()) {
        char str_client[kAddressTextLength];
        client_address_text(client, str_client);
        report_peer_error(str_client, "Error opening socket");
        return Admission::kFailed;
    }
    int check_time = kBindAttempts;
    if (!bind_test_socket(test_socket->get(), req.ReceiverPort, &check_time, port)) {
        fprintf(stderr, "%skTemporaryResourceLimitation: check_time [%d]\n", warning_mark(), check_time);
        test_socket->reset();
        return Admission::kRefused;
    }
    *port = bound_port(test_socket->get(), *port);
    return Admission::kAccepted;
}

// The SID (RFC 5357 section 3.5): receiver address, NTP time, random octets;
// in modes 2 and 4 also the session's packet keys, which it keys. A failure
// sets *reason (no system call's errno tells it).
Admission make_sid(const ServerState &state, const Slot &client, const RequestSession &req, TestSession *session,
                   AcceptSession *acc, const char **reason) {
    TWAMPTimestamp now;
    const struct timeval wall = state.clock.wall();
    timeval_to_timestamp(&wall, &now);
    std::memcpy(acc->SID, &req.ReceiverAddress, 4);
    std::memcpy(acc->SID + 4, &now, 8);
    const uint32_t mode = static_cast<uint32_t>(client.mode);
    if (control_protected(mode)) {
        // Random octets from the cryptographic source (RFC 4656 section 3.5).
        if (!random_bytes(std::span<uint8_t>(acc->SID + 12, 4))) {
            *reason = "no random octets for the SID";
            return Admission::kFailed;
        }
    } else {
        for (int i = 12; i < 16; i++) {
            acc->SID[i] = static_cast<uint8_t>(rand() & 0xFF);
        }
    }
    const std::span<const uint8_t, kSidLength> sid(acc->SID);
    if (test_packets_protected(mode) && !session->reflector.security.cipher.init(sid, client.security.keys)) {
        *reason = "the session's test keys cannot be derived";
        return Admission::kFailed;
    }
    std::memcpy(&session->sid_addr, acc->SID, 4);
    std::memcpy(&session->sid_time, acc->SID + 4, 8);
    std::memcpy(&session->sid_rand, acc->SID + 12, 4);
    return Admission::kAccepted;
}

// Reflect-octets mode (RFC 6038 section 4.3): the octets to reflect and the
// server octets in the AcceptSession; the reflector returns L octets.
void answer_reflect_octets(const Slot &client, const RequestSession &req, TestSession *session,
                           AcceptSession *acc) {
    if (!reflect_octets_mode(client)) {
        return;
    }
    acc->ReflectedOctets = req.OctetsToBeReflected;
    session->reflector.octets_to_reflect = ntohs(req.PadLenghtToReflect);
    session->server_oct = servo();
    acc->ServerOctets = htons(servo());
    if (verbose_output()) {
        printf("Reflected Octets: %u, Server Octets: %u\n", static_cast<unsigned>(ntohs(acc->ReflectedOctets)),
               static_cast<unsigned>(session->server_oct));
    }
}

// TTL 255, the requested DSCP, and the control data the reflector reads. (No
// receive timeout: the socket is non-blocking and read only when ready.)
void configure_test_socket(const TestSession &session) {
    const int socket = session.socket.get();
    if (!set_socket_ttl(socket, kTestTtl)) {
        report_problem(kTtlProblem);
    }
    if (!request_ttl_tos(socket)) {
        report_problem(kTtlTosControlProblem);
    }
    if (!request_receive_time(socket)) {
        report_problem(kReceiveTimeProblem);
    }
    // Reflections leave from the address the packets were sent to.
    if (!request_arrival_address(socket)) {
        report_problem("[PROBLEM] Cannot ask for the destination address of test packets.");
    }
    if (!set_socket_tos(socket, session_tos(session.req.TypePDescriptor))) {
        report_problem(kTosProblem);
    }
    // A readiness that turns out empty must not block the loop, nor a full
    // send buffer a reflection.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
}

// Admits or refuses the request; *acc is the reply to send. A failure that
// no errno tells sets *reason.
Admission admit(ServerState &state, Slot *client, RequestSession *req, AcceptSession *acc, const char **reason) {
    Admission admission = check_limits(state, *client);
    if (admission == Admission::kAccepted) {
        admission = check_reflect_octets(*client, *req);
    }
    unique_fd test_socket;
    uint16_t port = 0;
    if (admission == Admission::kAccepted) {
        admission = open_test_socket(*client, *req, &test_socket, &port);
    }
    if (admission != Admission::kAccepted) {
        acc->Accept = admission == Admission::kUnsupported ? kAspectNotSupported : kTemporaryResourceLimitation;
        acc->Port = 0;
        // RFC 6038 section 4.3: the octets come back in every answer.
        if (reflect_octets_mode(*client)) {
            acc->ReflectedOctets = req->OctetsToBeReflected;
        }
        return admission;
    }
    req->ReceiverPort = port;
    acc->Accept = kOK;
    acc->Port = port;
    TestSession &session = adopt_test_socket(state, client, std::move(test_socket));
    session.req = *req;
    if (make_sid(state, *client, *req, &session, acc, reason) == Admission::kFailed) {
        return Admission::kFailed;
    }
    answer_reflect_octets(*client, *req, &session, acc);
    if (verbose_output()) {
        fprintf(stderr, "SID: 0x%04X.%04X.%04X.%04X \n", ntohl(session.sid_addr), ntohl(session.sid_time.integer),
                ntohl(session.sid_time.fractional), ntohl(session.sid_rand));
    }
    configure_test_socket(session);
    return Admission::kAccepted;
}

}  // namespace

bool receive_request_session(ServerState &state, Slot *client, RequestSession *req) {
    if (verbose_output() && socket_family() == AF_INET6) {
        fprintf(stderr, "Server received RequestTWSession message\n");
    } else if (verbose_output()) {
        char str_server[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &req->ReceiverAddress, str_server, sizeof str_server);
        fprintf(stderr, "Server %s received RequestTWSession message\n", str_server);
    }
    AcceptSession acc{};
    const char *reason = nullptr;
    const bool sent = admit(state, client, req, &acc, &reason) != Admission::kFailed && send_reply(*client, &acc) > 0;
    if (!sent) {
        const int saved = errno;
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        errno = saved;
        if (reason != nullptr) {
            report_peer_reason(str_client, "Failed to send the Accept-Session message", reason);
        } else {
            report_peer_error(str_client, "Failed to send the Accept-Session message");
        }
    }
    return sent;
}
