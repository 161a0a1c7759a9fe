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
#include "common/metrics.h"
#include "common/security/crypto.h"
#include "common/security/mode_choice.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "common/tos.h"
#include "common/unique_fd.h"
#include "common/arrival.h"
#include "server/control_send.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"
#include "server/slot_security.h"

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

}  // namespace

int receive_request_session(ServerState &state, client_info *client, RequestSession *req) {
    if (verbose && socket_family() == AF_INET6) {
        fprintf(stderr, "Server received RequestTWSession message\n");
    } else if (verbose) {
        char str_server[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &req->ReceiverAddress, str_server, sizeof str_server);
        fprintf(stderr, "Server %s received RequestTWSession message\n", str_server);
    }
    const int rv = send_accept_session(state, client, req);
    if (rv <= 0) {
        const int saved = errno;
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        errno = saved;
        report_peer_error(str_client, "Failed to send the Accept-Session message");
    }
    return rv;
}

int send_accept_session(ServerState &state, client_info *client, RequestSession *req) {
    AcceptSession acc{};

    if (state.used_sockets > kMaxUsedSockets || client->sess_no >= kMaxSessionsPerClient) {
        fprintf(stderr, "kTemporaryResourceLimitation: used_sockets [%d], sess_no [%d]\n", state.used_sockets,
                client->sess_no);
        acc.Accept = kTemporaryResourceLimitation;
        acc.Port = 0;
        return static_cast<int>(send_reply(state, client, &acc));
    }

    unique_fd test_socket(socket(socket_family(), SOCK_DGRAM, 0));
    if (!test_socket.valid()) {
        char str_client[kAddressTextLength];
        client_address_text(*client, str_client);
        report_peer_error(str_client, "Error opening socket");
        return -1;
    }
    int check_time = kBindAttempts;
    uint16_t port = 0;
    if (!bind_test_socket(test_socket.get(), req->ReceiverPort, &check_time, &port)) {
        fprintf(stderr, "kTemporaryResourceLimitation: check_time [%d]\n", check_time);
        test_socket.reset();
        acc.Accept = kTemporaryResourceLimitation;
        acc.Port = 0;
        return static_cast<int>(send_reply(state, client, &acc));
    }
    port = bound_port(test_socket.get(), port);
    req->ReceiverPort = port;
    acc.Accept = kOK;
    acc.Port = port;

    active_session &session = adopt_test_socket(state, client, std::move(test_socket));
    session.req = *req;
    // SID (RFC 5357 section 3.5): receiver address, NTP time, random octets.
    TWAMPTimestamp now;
    const struct timeval wall = state.clock.wall();
    timeval_to_timestamp(&wall, &now);
    std::memcpy(acc.SID, &req->ReceiverAddress, 4);
    std::memcpy(acc.SID + 4, &now, 8);
    if (control_protected(static_cast<uint32_t>(client->mode))) {
        // The SID keys the session's test packets: random octets from the
        // cryptographic source (RFC 4656 section 3.5).
        if (!random_bytes(std::span<uint8_t>(acc.SID + 12, 4))) {
            return -1;
        }
    } else {
        for (int i = 12; i < 16; i++) {
            acc.SID[i] = static_cast<uint8_t>(rand() & 0xFF);
        }
    }
    SessionSecurity &session_security = slot_security(state, client).sessions[client->sess_no - 1];
    session_security = SessionSecurity{};
    if (test_packets_protected(static_cast<uint32_t>(client->mode)) &&
        !session_security.cipher.init(std::span<const uint8_t, kSidLength>(acc.SID), slot_security(state, client).keys)) {
        return -1;
    }
    std::memcpy(&session.sid_addr, acc.SID, 4);
    std::memcpy(&session.sid_time, acc.SID + 4, 8);
    std::memcpy(&session.sid_rand, acc.SID + 12, 4);

    if ((static_cast<uint32_t>(client->mode) & kModeReflectOctets) != 0) {
        acc.ReflectedOctets = req->OctetsToBeReflected;
        session.server_oct = servo();
        acc.ServerOctets = htons(servo());
        if (verbose) {
            printf("Reflected Octets: %u, Server Octets: %u\n", static_cast<unsigned>(ntohs(acc.ReflectedOctets)),
                   static_cast<unsigned>(session.server_oct));
        }
    }
    if (verbose) {
        fprintf(stderr, "SID: 0x%04X.%04X.%04X.%04X \n", ntohl(session.sid_addr), ntohl(session.sid_time.integer),
                ntohl(session.sid_time.fractional), ntohl(session.sid_rand));
    }
    set_socket_option(session.socket, kTestTtl);
    request_ttl_tos(session.socket);
    request_receive_time(session.socket);
    // Reflections leave from the address the packets were sent to.
    if (!request_arrival_address(session.socket)) {
        fprintf(stderr, "[PROBLEM] Cannot ask for the destination address of test packets.\n");
    }
    set_socket_tos(session.socket, session_tos(req->TypePDescriptor));
    // A readiness that turns out empty must not block the loop, nor a full
    // send buffer a reflection.
    fcntl(session.socket, F_SETFL, fcntl(session.socket, F_GETFL) | O_NONBLOCK);

    return static_cast<int>(send_reply(state, client, &acc));
}
