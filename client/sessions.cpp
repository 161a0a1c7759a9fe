#include "client/sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/reflected_octets.h"
#include "client/text_stream.h"
#include "common/address.h"
#include "common/metrics.h"
#include "common/request_address.h"
#include "common/security/mode_choice.h"
#include "common/security/packet_auth.h"
#include "common/socket_options.h"
#include "common/timestamp.h"

namespace {

constexpr int kBindAttempts = 100;
constexpr int kPortRange = 1000;
constexpr uint8_t kTestTtl = 255;
constexpr uint32_t kSessionTimeoutSec = 10;

const sockaddr_in &ipv4(const sockaddr_storage &sa) { return reinterpret_cast<const sockaddr_in &>(sa); }
const sockaddr_in6 &ipv6(const sockaddr_storage &sa) { return reinterpret_cast<const sockaddr_in6 &>(sa); }

void print_sid(const AcceptSession &acc) {
    uint32_t words[4] = {};
    std::memcpy(words, acc.SID, sizeof words);
    fprintf(stderr, "SID: 0x%04X.%04X.%04X.%04X \n", ntohl(words[0]), ntohl(words[1]), ntohl(words[2]),
            ntohl(words[3]));
}

// A random offset into the test-port range, from the kernel's generator:
// two clients started in the same second must not draw the same ports, as
// they did with a generator seeded from the time.
uint32_t port_draw() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint32_t>(rand());  // no kernel generator: the C library's, seeded at start
    }
    return value;
}

}  // namespace

RequestSession build_request_session(const ControlConnection &conn, const ClientSettings &s, uint16_t testport) {
    RequestSession req{};
    req.Type = kRequestTWSession;
    req.SenderPort = htons(testport);
    req.ReceiverPort = htons(static_cast<uint16_t>(s.port_recv));
    if (conn.server.ss_family == AF_INET6) {
        // RFC 5357 section 3.5: IPVN 6 and the two 16-octet addresses.
        req.IPVN = 6;
        set_request_addresses6(&req, ipv6(conn.host).sin6_addr, ipv6(conn.server).sin6_addr);
    } else {
        req.IPVN = 4;
        req.SenderAddress = ipv4(conn.host).sin_addr.s_addr;
        req.ReceiverAddress = ipv4(conn.server).sin_addr.s_addr;
    }
    // The sender's header is 14 octets, or 48 in modes 2 and 4 (RFC 4656
    // section 4.1.2); symmetrical mode adds the zero octets that make both
    // directions equally long (RFC 6038 section 4.2).
    const TestPacketLayout layout = test_packet_layout(conn.workmode);
    const int32_t padding = static_cast<int32_t>(s.payload_len) - static_cast<int32_t>(layout.sender_header) -
                            static_cast<int32_t>(layout.symmetric_offset);
    req.PaddingLength = htonl(static_cast<uint32_t>(padding));
    req.StartTime = get_timestamp();
    req.Timeout.integer = htonl(kSessionTimeoutSec);
    req.Timeout.fractional = 0;
    // The first octet carries the DSCP (RFC 5357 section 3.5, Type-P Descriptor).
    req.TypePDescriptor = htonl(static_cast<uint32_t>(s.snd_tos >> 2) << 24);
    if (conn.workmode & kModeReflectOctets) {
        req.OctetsToBeReflected = htons(s.otbr);
        req.PadLenghtToReflect = htons(kOctetsToReflect);
    }
    return req;
}

bool open_test_socket(const ClientSettings &s, int session_number, twamp_test_info *entry) {
    const int family = s.socket_family;
    entry->testfd.reset(socket(family, SOCK_DGRAM, 0));
    if (!entry->testfd.valid()) {
        perror("Error opening socket");
        return false;
    }
    sockaddr_storage local = wildcard_address(family, 0);
    const socklen_t length = address_length(family);
    bool bound = false;
    for (int check_time = kBindAttempts; check_time > 0 && !bound; --check_time) {
        const auto draw = static_cast<uint16_t>(s.port_send + port_draw() % kPortRange);
        set_address_port(&local, htons(draw));
        bound = bind(entry->testfd.get(), reinterpret_cast<const sockaddr *>(&local), length) == 0;
    }
    if (!bound) {
        fprintf(stderr, "Couldn't find a port to bind to for session %d\n  %s", session_number, strerror(errno));
        entry->testfd.reset();
        return false;
    }
    // A draw that wrapped past 65535 to 0 binds a port the kernel chose; the
    // port read back is the one announced and printed.
    entry->testport = ntohs(socket_local_port(entry->testfd.get()));
    set_socket_option(entry->testfd.get(), kTestTtl);
    request_ttl_tos(entry->testfd.get());
    request_receive_time(entry->testfd.get());
    set_socket_tos(entry->testfd.get(), s.snd_tos);
    return true;
}

bool request_sessions(const ControlConnection &conn, const ClientSettings &s, std::vector<twamp_test_info> *sessions,
                      ClientFailure *failure) {
    const int servfd = conn.servfd.get();
    for (uint32_t i = 0; i < s.test_sessions_no; ++i) {
        twamp_test_info e;
        if (!open_test_socket(s, static_cast<int>(i) + 1, &e)) {
            continue;
        }
        RequestSession req = build_request_session(conn, s, e.testport);
        if (s.verbose) {
            fprintf(text_out(), "Sending RequestTWSession for Receiver port %d...\n", ntohs(req.ReceiverPort));
        }
        if (!seal_message(conn.security, &req, sizeof req)) {
            fail_security(failure, SecurityFailure::kCryptoFailure);
            return false;
        }
        if (send_message(servfd, &req, sizeof req) <= 0) {
            fail(failure, FailedStep::kSendRequestSession);
            failure->test_port = e.testport;
            return false;
        }
        AcceptSession acc{};
        if (receive_whole(servfd, &acc, sizeof acc, conn.wait().from_now()) <= 0) {
            fail_receive(failure, FailedStep::kReceiveAcceptSession, conn.wait(), "Accept-Session from");
            failure->test_port = e.testport;
            return false;
        }
        if (!open_message(conn.security, &acc, sizeof acc, failure)) {
            return false;
        }
        if (acc.Accept != kOK) {
            continue;  // refused: nothing printed, the socket closes with e
        }
        e.port = ntohs(acc.Port);
        if (test_packets_protected(conn.workmode)) {
            // The session's packet keys come from its SID (RFC 4656 section 4.1.2).
            e.cipher = std::make_unique<TestSessionCipher>();
            if (conn.security == nullptr ||
                !e.cipher->init(std::span<const uint8_t, kSidLength>(acc.SID), conn.security->keys)) {
                fail_security(failure, SecurityFailure::kCryptoFailure);
                return false;
            }
        }
        if (s.verbose) {
            fprintf(text_out(), "Received Accept-Session for Receiver port %d...\n", e.port);
            print_sid(acc);
        }
        e.serveroct = acc.ServerOctets;
        if (s.verbose) {
            fprintf(stderr, "#Session \t%d, Sender  \t%s:%d, Receiver \t%s:%d, Mode: %d\n",
                    static_cast<int>(sessions->size()), conn.str_host, e.testport, conn.str_serv, e.port,
                    static_cast<int>(conn.workmode));
        }
        if (conn.workmode & kModeReflectOctets) {
            fprintf(stderr, "Octets to be reflected: %u, Reflected octets: %d, Server Octets: %d\n", s.otbr,
                    ntohs(acc.ReflectedOctets), ntohs(e.serveroct));
        }
        sessions->push_back(std::move(e));
    }
    if (s.verbose) {
        fprintf(stderr, "Nb of Packets \t%u, Packet length \t%d, DSCP \t%d, TOS \t%d\n", s.test_sessions_msg,
                s.payload_len, s.snd_tos >> 2, s.snd_tos);
    }
    return true;
}

int send_start_sessions(int socket, ClientSecurity *security) {
    StartSessions start{};
    start.Type = kStartSessions;
    if (!seal_message(security, &start, sizeof start)) {
        return -1;
    }
    return static_cast<int>(send_message(socket, &start, sizeof start));
}

int send_stop_session(int socket, int accept, int sessions, ClientSecurity *security) {
    StopSessions stop{};
    stop.Type = kStopSessions;
    stop.Accept = static_cast<uint8_t>(accept);
    stop.SessionsNo = htonl(static_cast<uint32_t>(sessions));
    if (!seal_message(security, &stop, sizeof stop)) {
        return -1;
    }
    return static_cast<int>(send_message(socket, &stop, sizeof stop));
}

bool await_start_ack(int socket, const ControlWait &wait, ClientFailure *failure, ClientSecurity *security) {
    StartACK ack{};
    if (receive_whole(socket, &ack, sizeof ack, wait.from_now()) <= 0) {
        fail_receive(failure, FailedStep::kReceiveStartAck, wait, "Start-ACK from");
        return false;
    }
    if (!open_message(security, &ack, sizeof ack, failure)) {
        return false;
    }
    if (ack.Accept != kOK) {
        fail_refused(failure, FailedStep::kStartSessionsRefused, ack.Accept);
        return false;
    }
    return true;
}
