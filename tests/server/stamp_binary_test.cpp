// The real server's STAMP reflector in a private network namespace, driven by
// scripted Session-Senders: the RFC 8762 layouts octet for octet, the
// allow-list, the session table under a flood, the stop lines, replies from
// the address a request was sent to (STAMP and a TWAMP test session) and the
// privileged port bound before the capabilities go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/security/stamp_auth.h"
#include "common/stamp.h"
#include "common/stamp_tlv.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "server/stamp_sessions.h"
#include "tests/common/address_from_text.h"
#include "tests/common/hex_octets.h"
#include "tests/harness/capabilities.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"
#include "tests/server/control_peer.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Octets = std::vector<uint8_t>;

constexpr const char *kSecondIpv6 = "fd00:5a:17::2";

// The vectors of RFC 8762 sections 4.2.1 and 4.3.1: T1 = 2024-01-01
// 00:00:00.5 UTC, sender error estimate 0x9601, sequence number 7.
const Octets kV1 = {0x00, 0x00, 0x00, 0x07, 0xe9, 0x3c, 0x7f, 0x00, 0x80, 0x00, 0x00, 0x00, 0x96, 0x01, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The first stateful reply to V1 (the reflector's timestamps and error
// estimate, octets 4-13 and 16-23, are this host's own and checked apart).
const Octets kV2 = {0x00, 0x00, 0x00, 0x00, 0xe9, 0x3c, 0x7f, 0x00, 0x80, 0x11, 0x00, 0x00, 0x94, 0x03, 0x00,
                    0x00, 0xe9, 0x3c, 0x7f, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0xe9, 0x3c,
                    0x7f, 0x00, 0x80, 0x00, 0x00, 0x00, 0x96, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};

Octets with_sequence(Octets octets, uint32_t seq) {
    const uint32_t wire = htonl(seq);
    std::memcpy(octets.data(), &wire, sizeof wire);
    return octets;
}

// A sender bound to `address` on a port of the system's choice, sending with
// TTL / hop limit 64.
struct Sender {
    // On `at_port` (host order), or a port of the system's choice for 0.
    explicit Sender(const char *address, uint16_t at_port = 0) {
        const sockaddr_storage at = address_of(address, at_port);
        family = at.ss_family;
        fd.reset(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid() ||
            bind(fd.get(), reinterpret_cast<const sockaddr *>(&at), address_length(family)) != 0) {
            fd.reset();
            return;
        }
        port = ntohs(socket_local_port(fd.get()));
        const int ttl = 64;
        setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    }

    bool send(const Octets &octets, const char *to, uint16_t to_port) const {
        const sockaddr_storage destination = address_of(to, to_port);
        return sendto(fd.get(), octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&destination),
                      address_length(destination.ss_family)) == static_cast<ssize_t>(octets.size());
    }

    // The next datagram within `wait`, with its source; empty when none came.
    Octets receive(sockaddr_storage *from = nullptr, milliseconds wait = peer::kReplyWait) const {
        pollfd p = {fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return {};
        }
        Octets octets(kMaxTestPacket + 1);
        sockaddr_storage source = {};
        socklen_t length = sizeof source;
        const ssize_t got = recvfrom(fd.get(), octets.data(), octets.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&source), &length);
        octets.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (from != nullptr) {
            *from = source;
        }
        return octets;
    }

    // Nothing is waiting right now (call it after a later reply has come).
    bool nothing_waiting() const {
        pollfd p = {fd.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    unique_fd fd;
    uint16_t port = 0;
    int family = AF_INET;
};

uint64_t ntp_of(const uint8_t *octets) {
    uint32_t seconds;
    uint32_t fraction;
    std::memcpy(&seconds, octets, 4);
    std::memcpy(&fraction, octets + 4, 4);
    return static_cast<uint64_t>(ntohl(seconds)) << 32 | ntohl(fraction);
}

uint64_t ntp_now() {
    const TWAMPTimestamp now = get_timestamp();
    return ntp_of(reinterpret_cast<const uint8_t *>(&now));
}

uint32_t sequence_of(const Octets &reply) {
    uint32_t seq;
    std::memcpy(&seq, reply.data(), 4);
    return ntohl(seq);
}

// Every octet of `reply` equals `expected` but octets 4-13 and 16-23.
void expect_vector(const Octets &reply, const Octets &expected) {
    ASSERT_EQ(reply.size(), expected.size());
    for (std::size_t i = 0; i < reply.size(); i++) {
        if ((i >= 4 && i <= 13) || (i >= 16 && i <= 23)) {
            continue;
        }
        EXPECT_EQ(reply[i], expected[i]) << "octet " << i;
    }
}

// The reflector's own fields: T2 and T3 between the send and the receipt (one
// host, one clock), T2 <= T3, and an error estimate the kernel's clock state
// justifies (RFC 4656 section 4.1.2: S only when synchronised; never a zero
// Multiplier).
void expect_reflector_times(const Octets &reply, uint64_t sent, uint64_t received) {
    const uint64_t t3 = ntp_of(reply.data() + 4);
    const uint64_t t2 = ntp_of(reply.data() + 16);
    EXPECT_LE(sent, t2);
    EXPECT_LE(t2, t3);
    EXPECT_LE(t3, received);
    const uint16_t estimate = static_cast<uint16_t>(reply[12] << 8 | reply[13]);
    const uint16_t local = current_error_estimate();
    EXPECT_NE(estimate & 0xFF, 0) << "Multiplier 0";
    EXPECT_EQ(estimate & kErrorEstimatePtp, 0) << "NTP format";
    EXPECT_EQ(error_estimate_synchronised(estimate), error_estimate_synchronised(local));
    EXPECT_GE(error_estimate_msec(estimate), error_estimate_msec(local) / 2);
    EXPECT_LE(error_estimate_msec(estimate), error_estimate_msec(local) * 2);
}

// The sum of N over the "N <what>" lines of `text`.
uint64_t sum_of(const std::string &text, const std::string &what) {
    const std::regex line("(^|\n)([0-9]+) " + what + "\n");
    uint64_t sum = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[2].str());
    }
    return sum;
}

class StampServer : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    }

    void start(std::vector<std::string> args, const std::string &binary = SERVER_BINARY) {
        args.insert(args.begin(), "--stamp");
        std::string error;
        ASSERT_TRUE(server.start(binary, args, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until(
            [] {
                const std::vector<int> ports = harness::udp_ports();
                return harness::tcp_listening(kTwampControlPort) &&
                       std::find(ports.begin(), ports.end(), kStampPort) != ports.end();
            },
            10s))
            << server.err();
    }

    // SIGTERM; the server's standard error once it has exited with 0.
    std::string stop() {
        EXPECT_EQ(kill(server.pid(), SIGTERM), 0);
        int status = -1;
        EXPECT_TRUE(server.wait_exit(5s, &status));
        EXPECT_EQ(status, 0);
        return server.err();
    }

    // One request and its reply (empty when none came), with the times
    // around them.
    Octets round_trip(const Sender &sender, const Octets &request, const char *to = "127.0.0.1",
                      uint64_t *sent = nullptr, uint64_t *received = nullptr, sockaddr_storage *from = nullptr) {
        const uint64_t before = ntp_now();
        EXPECT_TRUE(sender.send(request, to, kStampPort));
        Octets reply = sender.receive(from);
        if (sent != nullptr) {
            *sent = before;
        }
        if (received != nullptr) {
            *received = ntp_now();
        }
        return reply;
    }

    harness::ProgramRun server;
};

TEST(StampStartup, RefusedCommandLines) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--stamp"}, "pathecho-server: --stamp needs at least one --allow PREFIX (0.0.0.0/0 answers anyone)\n"},
        {{"--stamp", "--allow", "192.0.2.1/24"}, "--allow 192.0.2.1/24 refused: "},
        {{"--stamp", "--allow", "10.0.0.0/33"}, "--allow 10.0.0.0/33 refused: "},
        {{"--stamp", "--allow", "host.example"}, "--allow host.example refused: "},
        {{"--allow", "0.0.0.0/0"}, "need --stamp\n"},
        {{"--stamp-stateless"}, "need --stamp\n"},
        {{"--stamp", "--allow", "0.0.0.0/0", "--stamp-port", "1023"}, "--stamp-port 1023 refused: 862, or 1024"},
        {{"--stamp", "--allow", "0.0.0.0/0", "--stamp-port", "65536"}, "--stamp-port 65536 refused: 862, or 1024"},
        {{"--stamp", "--allow", "0.0.0.0/0", "--stamp-port", "20999"}, "--stamp-port 20999 lies in the test ports"},
        {{"--stamp", "--allow", "0.0.0.0/0", "-p", "30000", "--stamp-port", "30000"}, "lies in the test ports"},
        {{"--stamp", "--allow", "0.0.0.0/0", "--stamp-sessions", "0"}, "--stamp-sessions 0 refused: 1 to 1000000"},
        {{"--stamp", "--allow", "0.0.0.0/0", "--stamp-sessions", "1000001"}, "--stamp-sessions 1000001 refused:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const harness::Finished done = harness::run_to_exit(SERVER_BINARY, c.args);
        ASSERT_TRUE(done.exited);
        EXPECT_EQ(done.status, 1);
        EXPECT_NE(done.err.find(c.line), std::string::npos) << done.err;
        EXPECT_EQ(harness::count_of(done.err, "\n"), 10) << done.err;  // the line and the usage text
        EXPECT_FALSE(harness::tcp_listening(kTwampControlPort));
    }
}

// The vectors through the stateful reflector: V1 -> V2 (and the next number
// after a datagram that is dropped), V4's 14-octet TWAMP-Light request, V5's
// RFC 8972 reply (its SSID makes it a session of its own), 1472 octets;
// 13 and 1473 octets are not answered and use no number. At the stop every
// session reports its forward loss.
TEST_F(StampServer, VectorsThroughTheStatefulReflector) {
    // Six short arguments beside the long ones: long options are not counted.
    start({"--allow", "127.0.0.0/8", "-a", "1", "-p", "30000", "-o", "5", "--stamp-sessions", "16"});
    const Sender a("127.0.0.1");
    uint64_t sent = 0;
    uint64_t received = 0;
    const Octets v2 = round_trip(a, kV1, "127.0.0.1", &sent, &received);
    expect_vector(v2, kV2);
    expect_reflector_times(v2, sent, received);

    EXPECT_TRUE(a.send(Octets(13, 0x55), "127.0.0.1", kStampPort));
    EXPECT_TRUE(a.send(Octets(kMaxTestPacket + 1, 0x55), "127.0.0.1", kStampPort));
    const Octets next = round_trip(a, with_sequence(kV1, 9), "127.0.0.1", &sent, &received);
    EXPECT_TRUE(a.nothing_waiting());
    Octets expected = with_sequence(kV2, 1);
    expected[27] = 9;
    expect_vector(next, expected);
    expect_reflector_times(next, sent, received);

    const Sender b("127.0.0.1");  // a new session: its numbers start at 0
    const Octets v4 = round_trip(b, Octets(kV1.begin(), kV1.begin() + 14));
    expect_vector(v4, kV2);

    Octets v5 = kV1;
    v5[14] = 0x12;
    v5[15] = 0x34;
    for (const uint8_t octet : {0x80, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}) {
        v5.push_back(octet);
    }
    Octets answered = kV2;  // a new session: SSID 0x1234 with b's 4-tuple
    answered[14] = 0x12;
    answered[15] = 0x34;
    answered.insert(answered.end(), v5.begin() + 44, v5.end());
    answered[44] = 0x00;  // Extra Padding understood: U cleared
    expect_vector(round_trip(b, v5), answered);

    Octets longest(kMaxTestPacket);
    for (std::size_t i = 0; i < longest.size(); i++) {
        longest[i] = static_cast<uint8_t>(i * 7);
    }
    std::memcpy(longest.data(), kV1.data(), 14);
    const Octets long_reply = round_trip(b, longest);
    ASSERT_EQ(long_reply.size(), kMaxTestPacket);
    EXPECT_EQ(sequence_of(long_reply), 0u);  // SSID 0x6269: a session of its own
    EXPECT_TRUE(std::equal(long_reply.begin() + 14, long_reply.begin() + 16, longest.begin() + 14));
    // The pattern's first "TLV" claims 0x4249 octets: malformed, U and M set,
    // the rest as sent.
    EXPECT_EQ(long_reply[44], 0xc0);
    EXPECT_TRUE(std::equal(long_reply.begin() + 45, long_reply.end(), longest.begin() + 45));
    for (const std::size_t zero : {38u, 39u, 41u, 42u, 43u}) {
        EXPECT_EQ(long_reply[zero], 0) << zero;
    }

    const std::string err = stop();
    const std::string a_line = "STAMP session [127.0.0.1]:" + std::to_string(a.port) +
                               ", FW Lost packets: 1/3, FW Loss Ratio: 33.33%\n";
    const std::string b_line = "STAMP session [127.0.0.1]:" + std::to_string(b.port) +
                               ", FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n";
    EXPECT_EQ(harness::count_of(err, a_line), 1) << err;
    EXPECT_EQ(harness::count_of(err, b_line), 3) << err;  // SSID 0, 0x1234 and 0x6269
    EXPECT_EQ(harness::count_of(err,
                                "STAMP datagrams dropped: 2 (outside --allow: 0, shorter than 14 octets: 1, "
                                "longer than 1472 octets: 1, to broadcast or multicast: 0)\n"),
              1)
        << err;
    EXPECT_EQ(harness::count_of(err, "Warning"), 0) << err;
}

// V1 -> V3 with -6: dual-stack, an IPv4 sender matched against the IPv4
// prefixes; no sessions, so no session lines.
TEST_F(StampServer, StatelessRepliesCarryTheRequestNumber) {
    start({"-6", "x", "--allow", "127.0.0.1", "--stamp-stateless"});
    const Sender a("127.0.0.1");
    uint64_t sent = 0;
    uint64_t received = 0;
    const Octets v3 = round_trip(a, kV1, "127.0.0.1", &sent, &received);
    expect_vector(v3, with_sequence(kV2, 7));
    expect_reflector_times(v3, sent, received);
    EXPECT_EQ(sequence_of(round_trip(a, with_sequence(kV1, 12))), 12u);
    const std::string err = stop();
    EXPECT_EQ(harness::count_of(err, "STAMP session ["), 0) << err;
    EXPECT_EQ(harness::count_of(err, "STAMP datagrams dropped: 0 "), 1) << err;
}

// A server that has stopped holds none of its ports: one started right after
// it binds them again (a ring's pending receives hold their sockets until
// they are cancelled), with one thread and with workers.
TEST_F(StampServer, AStoppedServersPortsAreFreeAtOnce) {
    for (const char *workers : {"1", "2"}) {
        SCOPED_TRACE(workers);
        for (int run = 0; run < 5; run++) {
            start({"--allow", "127.0.0.1", "--workers", workers});
            const Sender a("127.0.0.1");
            EXPECT_EQ(round_trip(a, kV1).size(), 44u);
            stop();
        }
    }
}

// Senders outside every prefix get nothing and are counted; those inside are
// answered. An answered request sent after the dropped one shows the dropped
// one was handled (one socket, served in order).
TEST_F(StampServer, AllowListDropsOutsiders) {
    std::string error;
    ASSERT_TRUE(harness::add_loopback_ipv6(kSecondIpv6, &error)) << error;
    struct Case {
        std::vector<std::string> args;
        std::vector<const char *> answered;
        std::vector<const char *> dropped;
    };
    const Case cases[] = {
        {{"-v", "--allow", "127.0.0.2/32"}, {"127.0.0.2"}, {"127.0.0.1"}},
        {{"--allow", "0.0.0.0/0"}, {"127.0.0.1", "127.0.0.2"}, {}},
        {{"-6", "x", "--allow", "::1/128"}, {"::1"}, {kSecondIpv6, "127.0.0.1"}},
        {{"-6", "x", "--allow", "0.0.0.0/0"}, {"127.0.0.2"}, {"::1", kSecondIpv6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        start(c.args);
        std::vector<Sender> outsiders;
        for (const char *address : c.dropped) {
            outsiders.emplace_back(address);
            const char *to = outsiders.back().family == AF_INET6 ? "::1" : "127.0.0.1";
            ASSERT_TRUE(outsiders.back().send(kV1, to, kStampPort));
        }
        for (const char *address : c.answered) {
            const Sender insider(address);
            EXPECT_EQ(round_trip(insider, kV1, insider.family == AF_INET6 ? "::1" : "127.0.0.1").size(), 44u)
                << address;
        }
        for (const Sender &outsider : outsiders) {
            EXPECT_TRUE(outsider.nothing_waiting());
        }
        const std::string err = stop();
        // With -v the count is also printed while it grows.
        const bool verbose_run = c.args[0] == "-v";
        EXPECT_EQ(harness::count_of(err, "(outside --allow: " + std::to_string(c.dropped.size()) + ","),
                  verbose_run ? 2 : 1)
            << err;
        if (verbose_run) {
            EXPECT_EQ(harness::count_of(err, "[127.0.0.1] STAMP datagram from outside --allow dropped\n"), 1) << err;
        }
    }
}

// One request from each of 10 000 source ports, while one sender keeps its
// session busy: the table stays at its bound, the resident memory with it,
// the evictions are summed up in a few lines, the session ends are capped
// and summed up, and the busy session is never evicted.
TEST_F(StampServer, TableBoundUnderAFloodOfSenders) {
    start({"--allow", "127.0.0.0/8"});
    const Sender busy("127.0.0.1");
    ASSERT_EQ(round_trip(busy, kV1).size(), 44u);
    const long resident_before = server.resident_kib();
    constexpr int kSenders = 10000;
    constexpr int kWave = 100;  // in flight at a time: no socket buffer overflows
    constexpr uint16_t kFirstPort = 10000;  // distinct ports, below the system's choices and the test ports
    uint32_t busy_seq = 1;
    for (int wave = 0; wave < kSenders / kWave; wave++) {
        std::vector<Sender> senders;
        senders.reserve(kWave);
        for (int i = 0; i < kWave; i++) {
            senders.emplace_back("127.0.0.1", static_cast<uint16_t>(kFirstPort + wave * kWave + i));
            ASSERT_TRUE(senders.back().send(kV1, "127.0.0.1", kStampPort));
        }
        for (const Sender &s : senders) {
            const Octets reply = s.receive();
            ASSERT_EQ(reply.size(), 44u) << "wave " << wave;
            EXPECT_EQ(sequence_of(reply), 0u);
        }
        const Octets reply = round_trip(busy, with_sequence(kV1, busy_seq));
        ASSERT_EQ(reply.size(), 44u);
        ASSERT_EQ(sequence_of(reply), busy_seq) << "the busy session was evicted";
        busy_seq++;
    }
    const long resident_after = server.resident_kib();
    EXPECT_LT(resident_after - resident_before, 4096) << resident_before << " KiB before";

    const std::string err = stop();
    const uint64_t evicted = kSenders + 1 - kStampSessionsDefault;
    EXPECT_EQ(sum_of(err, "STAMP sessions evicted"), evicted) << err;
    EXPECT_LE(harness::count_of(err, "STAMP sessions evicted\n"), 30);
    // Every session ended: by eviction, each line or summed up, or at the
    // stop, each with its line (the busy session's Duplicates line apart: its
    // first request carried number 7).
    const int lines = harness::count_of(err, "STAMP session [") - harness::count_of(err, ", Duplicates: ");
    EXPECT_EQ(lines + sum_of(err, "more STAMP session ends not shown"), static_cast<uint64_t>(kSenders + 1));
    EXPECT_GE(lines, static_cast<int>(kStampSessionsDefault));
    EXPECT_LT(lines, static_cast<int>(kStampSessionsDefault) + 400);
}

// A request sent to the second local address is answered from it, for STAMP
// and for a TWAMP test session whose control connection uses the first.
struct ArrivalCase {
    const char *name;
    std::vector<std::string> args;
    const char *first;
    const char *second;
};

class StampArrival : public StampServer, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(StampArrival, RepliesLeaveFromTheAddressTheRequestWasSentTo) {
    const ArrivalCase &c = GetParam();
    std::string error;
    ASSERT_TRUE(harness::add_loopback_ipv6(kSecondIpv6, &error)) << error;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--allow", "127.0.0.0/8", "--allow", "::1", "--allow", kSecondIpv6});
    start(args);
    const Sender sender(c.first);
    for (const char *to : {c.second, c.first}) {
        sockaddr_storage from = {};
        EXPECT_EQ(round_trip(sender, kV1, to, nullptr, nullptr, &from).size(), 44u) << to;
        EXPECT_TRUE(same_host(from, address_of(to, 0))) << to;
        EXPECT_EQ(ntohs(address_port(from)), kStampPort);
    }

    const int family = sender.family;
    unique_fd ctl = peer::connect_control(family);
    ASSERT_TRUE(ctl.valid() && peer::handshake(ctl.get(), kModeUnauthenticated));
    const Sender twamp(c.first);
    AcceptSession accept;
    ASSERT_TRUE(peer::request(ctl.get(), peer::request_session(twamp.port, 0), &accept));
    ASSERT_EQ(accept.Accept, kOK);
    const StartSessions start_msg = peer::start_sessions();
    StartACK ack;
    ASSERT_TRUE(peer::send_all(ctl.get(), &start_msg, sizeof start_msg));
    ASSERT_TRUE(peer::read_exact(ctl.get(), &ack, sizeof ack));
    for (const char *to : {c.second, c.first}) {
        ASSERT_TRUE(peer::send_test_packet(twamp.fd.get(), family, to, ntohs(accept.Port), 0, 14));
        sockaddr_storage from = {};
        EXPECT_EQ(twamp.receive(&from).size(), 41u) << to;
        EXPECT_TRUE(same_host(from, address_of(to, 0))) << to;
        EXPECT_EQ(address_port(from), accept.Port);
    }
    EXPECT_EQ(harness::count_of(server.err(), "Warning"), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Families, StampArrival,
                         testing::Values(ArrivalCase{"Ipv4", {}, "127.0.0.1", "127.0.0.2"},
                                         ArrivalCase{"Ipv6", {"-6", "x"}, "::1", kSecondIpv6}),
                         [](const testing::TestParamInfo<ArrivalCase> &info) { return info.param.name; });

// RFC 8972 TLVs through the real reflector, IPv4 and IPv6: every kind in one
// request, three times, so that the counters move and the follow-up time of
// each reply names the reply before it.
struct TlvFamily {
    const char *name;
    std::vector<std::string> args;
    const char *address;
};

class StampTlvs : public StampServer, public testing::WithParamInterface<TlvFamily> {};

uint32_t be32(const Octets &o, std::size_t at) {
    return static_cast<uint32_t>(o.at(at)) << 24 | static_cast<uint32_t>(o.at(at + 1)) << 16 |
           static_cast<uint32_t>(o.at(at + 2)) << 8 | o.at(at + 3);
}

// The base with T1 now, SSID 0x1234, then `tlvs`.
Octets tlv_request(uint32_t seq, const std::string &tlvs) {
    Octets request = with_sequence(kV1, seq);
    const TWAMPTimestamp now = get_timestamp();
    std::memcpy(request.data() + 4, &now, sizeof now);
    request[14] = 0x12;
    request[15] = 0x34;
    const Octets area = hex_octets(tlvs);
    request.insert(request.end(), area.begin(), area.end());
    return request;
}

const std::string kEveryTlv = "8002002c 00000000 80040010" + std::string(32, '0') + "80070010" + std::string(32, '0') +
                              "80030004 00000000  80040004 b8000000  8005000c 000003e8 00000000 00000000"
                              "80060004 10010000  80070010" + std::string(32, '0') +
                              "80f00004 aabbccdd  80010004 00000000";

// Sets the TOS / traffic class of a sender's packets and asks for that of
// the replies; the next reply with the one it arrived with.
void mark_and_watch(const Sender &sender, int tos) {
    const int on = 1;
    setsockopt(sender.fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    setsockopt(sender.fd.get(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    setsockopt(sender.fd.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    setsockopt(sender.fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
}

Octets receive_with_tos(const Sender &sender, int *tos) {
    pollfd p = {sender.fd.get(), POLLIN, 0};
    *tos = -1;
    if (poll(&p, 1, static_cast<int>(peer::kReplyWait.count())) != 1) {
        return {};
    }
    Octets octets(kMaxTestPacket);
    alignas(cmsghdr) unsigned char control[256];
    iovec iov = {octets.data(), octets.size()};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(sender.fd.get(), &message, MSG_DONTWAIT);
    octets.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
            *tos = c->cmsg_len >= CMSG_LEN(sizeof(int)) && c->cmsg_level == IPPROTO_IPV6
                       ? *reinterpret_cast<const int *>(CMSG_DATA(c))
                       : *CMSG_DATA(c);
        }
    }
    return octets;
}

TEST_P(StampTlvs, EveryKindAnswered) {
    const TlvFamily &family = GetParam();
    std::vector<std::string> args = family.args;
    args.insert(args.end(), {"--allow", family.address});
    start(args);
    const Sender sender(family.address);
    mark_and_watch(sender, 10 << 2 | 2);  // AF11, ECT(0)
    const bool ipv4 = std::string(family.address).find(':') == std::string::npos;
    const Octets self = hex_octets(ipv4 ? "7f000001" : "00000000000000000000000000000001");
    Octets previous;
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Octets request = tlv_request(k, kEveryTlv);
        ASSERT_EQ(request.size(), 44u + 124u);
        ASSERT_TRUE(sender.send(request, family.address, kStampPort));
        int tos = -1;
        const Octets reply = receive_with_tos(sender, &tos);
        const uint64_t arrived = ntp_now();
        ASSERT_EQ(reply.size(), request.size()) << server.err();
        EXPECT_EQ(reply[14], 0x12);
        EXPECT_EQ(reply[15], 0x34);
        EXPECT_EQ(sequence_of(reply), k);
        const std::size_t a = 44;
        // Location: flags, ports, destination and source as received.
        EXPECT_EQ(reply[a], 0x00);
        EXPECT_EQ(be32(reply, a + 4), static_cast<uint32_t>(kStampPort) << 16 | sender.port);
        EXPECT_EQ(reply[a + 9], ipv4 ? kStampSubDestinationIpv4 : kStampSubDestinationIpv6);
        EXPECT_EQ(Octets(reply.begin() + a + 12, reply.begin() + a + 12 + static_cast<long>(self.size())), self);
        EXPECT_EQ(reply[a + 29], ipv4 ? kStampSubSourceIpv4 : kStampSubSourceIpv6);
        EXPECT_EQ(Octets(reply.begin() + a + 32, reply.begin() + a + 32 + static_cast<long>(self.size())), self);
        // Timestamp Information: one clock in and out; T2 from the kernel and
        // T3 read by the program, both of the reflector's own clock: SW Local.
        EXPECT_EQ(reply[a + 48], 0x00);
        EXPECT_TRUE(reply[a + 52] == kStampSyncNtp || reply[a + 52] == kStampSyncFreeRunning) << int(reply[a + 52]);
        EXPECT_EQ(reply[a + 53], kStampMethodSoftwareLocal);
        EXPECT_EQ(reply[a + 54], reply[a + 52]);
        EXPECT_EQ(reply[a + 55], kStampMethodSoftwareLocal);
        // Class of Service: DSCP1 46 kept, DSCP2 10 and ECN 2 as arrived, RP 0; the reply carries EF.
        EXPECT_EQ(reply[a + 56], 0x00);
        EXPECT_EQ(be32(reply, a + 60), 0xb8a80000u);
        EXPECT_EQ(tos, 46 << 2);
        // Direct Measurement: S_TxC copied, the session's counters.
        EXPECT_EQ(reply[a + 64], 0x00);
        EXPECT_EQ(be32(reply, a + 68), 1000u);
        EXPECT_EQ(be32(reply, a + 72), k + 1);
        EXPECT_EQ(be32(reply, a + 76), k + 1);
        // Access Report echoed.
        EXPECT_EQ(reply[a + 80], 0x00);
        EXPECT_EQ(be32(reply, a + 84), 0x10010000u);
        // Follow-Up Telemetry: the previous reply, sent after its T3 and before this one arrived.
        EXPECT_EQ(reply[a + 88], 0x00);
        const uint64_t follow_up = ntp_of(reply.data() + a + 96);
        if (k == 0) {
            EXPECT_EQ(be32(reply, a + 92), 0u);
            EXPECT_EQ(follow_up, 0u);
            EXPECT_EQ(reply[a + 104], 0);
        } else {
            EXPECT_EQ(be32(reply, a + 92), k - 1);
            EXPECT_LE(ntp_of(previous.data() + 4), follow_up);
            EXPECT_LE(follow_up, arrived);
            EXPECT_EQ(reply[a + 104], kStampMethodSoftwareLocal);
        }
        // The unknown type comes back with U, as sent; Extra Padding understood.
        EXPECT_EQ(Octets(reply.begin() + a + 108, reply.begin() + a + 116), hex_octets("80f00004 aabbccdd"));
        EXPECT_EQ(reply[a + 116], 0x00);
        previous = reply;
    }
    // A malformed TLV stops the answer: U and M on it, the rest as sent, the
    // reply with the DSCP it arrived with.
    const Octets bad = tlv_request(3, "80040008 b8000000 00000000 8005000c" + std::string(24, '0'));
    ASSERT_TRUE(sender.send(bad, family.address, kStampPort));
    int tos = -1;
    const Octets reply = receive_with_tos(sender, &tos);
    ASSERT_EQ(reply.size(), bad.size());
    EXPECT_EQ(reply[44], 0xc0);
    EXPECT_TRUE(std::equal(reply.begin() + 45, reply.end(), bad.begin() + 45));
    EXPECT_EQ(tos, 10 << 2);
    EXPECT_EQ(harness::count_of(stop(), "Warning"), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, StampTlvs,
                         testing::Values(TlvFamily{"Ipv4", {}, "127.0.0.1"}, TlvFamily{"Ipv6", {"-6", "x"}, "::1"}),
                         [](const testing::TestParamInfo<TlvFamily> &info) { return info.param.name; });

// The RFC 8972 policies an operator sets, through the real reflector: the
// DSCP a Class of Service TLV may ask for, what Location reports, and which
// elements of the 4-tuple go with the SSID.
struct PolicyCase {
    const char *name;
    std::vector<std::string> args;
    uint8_t asked_dscp;  // DSCP1 of the Class of Service TLV
    bool honoured;       // the reply carries it (RP 0); else the DSCP that arrived (RP 1)
    bool addresses;      // Location reports the addresses
    bool ports;          // Location reports the ports
    bool port_in_key;    // a request from another port is another session
};

class StampPolicy : public StampServer, public testing::WithParamInterface<PolicyCase> {};

TEST_P(StampPolicy, AsTheOperatorSets) {
    const PolicyCase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--allow", "127.0.0.1"});
    start(args);
    const Sender sender("127.0.0.1");
    mark_and_watch(sender, 10 << 2);  // AF11
    char cos[32];
    snprintf(cos, sizeof cos, "80040004 %02x000000", c.asked_dscp << 2);
    const std::string tlvs = "80020018 00000000 80040010" + std::string(32, '0') + cos;
    ASSERT_TRUE(sender.send(tlv_request(0, tlvs), "127.0.0.1", kStampPort));
    int tos = -1;
    const Octets reply = receive_with_tos(sender, &tos);
    ASSERT_EQ(reply.size(), 44u + 36u) << server.err();
    const std::size_t a = 44;
    EXPECT_EQ(be32(reply, a + 4), c.ports ? static_cast<uint32_t>(kStampPort) << 16 | sender.port : 0u);
    EXPECT_EQ(reply[a + 9], kStampSubDestinationIpv4);
    EXPECT_EQ(be32(reply, a + 12), c.addresses ? 0x7f000001u : 0u);
    // DSCP1 as asked, DSCP2 10 as arrived, RP 0 or 1.
    EXPECT_EQ(be32(reply, a + 32), static_cast<uint32_t>(c.asked_dscp) << 26 | 10u << 20 | (c.honoured ? 0u : 1u) << 16);
    EXPECT_EQ(tos, (c.honoured ? c.asked_dscp : 10) << 2);

    // The same SSID from another port: a session of its own, or the same one.
    const Sender other("127.0.0.1");
    ASSERT_TRUE(other.send(tlv_request(1, ""), "127.0.0.1", kStampPort));
    const Octets second = other.receive();
    ASSERT_EQ(second.size(), 44u);
    EXPECT_EQ(sequence_of(second), c.port_in_key ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, StampPolicy,
    testing::Values(PolicyCase{"Defaults", {}, 63, true, true, true, true},
                    PolicyCase{"CosIgnored", {"--stamp-cos", "ignore"}, 46, false, true, true, true},
                    PolicyCase{"CosListed", {"--stamp-cos", "0,10-14,46"}, 46, true, true, true, true},
                    PolicyCase{"CosNotListed", {"--stamp-cos", "0,10-14,46"}, 63, false, true, true, true},
                    PolicyCase{"LocationPorts", {"--stamp-location", "ports"}, 46, true, false, true, true},
                    PolicyCase{"LocationNone", {"--stamp-location", "none"}, 46, true, false, false, true},
                    PolicyCase{"KeyWithoutPort", {"--stamp-session-key", "ssid,address"}, 46, true, true, true,
                               false}),
    [](const testing::TestParamInfo<PolicyCase> &info) { return info.param.name; });

// Authenticated STAMP (--stamp-key-file): sealed replies to requests whose
// HMAC verifies, nothing to a flipped one, to a short one or to a sender
// without a key, and those leave the session's counter where it was; the
// HMAC TLV computed over the reply.
TEST_F(StampServer, AuthenticatedRepliesOnlyToVerifiedRequests) {
    const Octets key = hex_octets("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    const std::string dir = harness::make_temp_dir("pathecho-stamp-keys");
    const std::string path = dir + "/keys";
    std::ofstream(path) << "# the loopback sender\n127.0.0.1/32 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n";
    ASSERT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    start({"--allow", "127.0.0.0/8", "--stamp-key-file", path});
    HmacSha256 mac;
    ASSERT_TRUE(mac.set_key(key));
    const auto request = [&](uint32_t seq, const std::string &tlvs) {
        Octets r(kStampAuthBaseLength, 0);
        const uint32_t wire = htonl(seq);
        std::memcpy(r.data(), &wire, 4);
        const TWAMPTimestamp now = get_timestamp();
        std::memcpy(r.data() + 16, &now, sizeof now);
        r[24] = 0x96;
        r[25] = 0x01;
        r[26] = 0x12;
        r[27] = 0x34;
        const Octets area = hex_octets(tlvs);
        r.insert(r.end(), area.begin(), area.end());
        if (!tlvs.empty()) {  // the HMAC TLV last: Sequence Number || the TLVs before it
            uint8_t *tlv_mac = r.data() + r.size() - kStampHmacLength;
            EXPECT_TRUE(mac.compute({r.data(), 4}, {r.data() + kStampAuthBaseLength, area.size() - 20},
                                    std::span<uint8_t, kStampHmacLength>(tlv_mac, kStampHmacLength)));
        }
        EXPECT_TRUE(seal_stamp_packet(mac, r.data()));
        return r;
    };
    const Sender sender("127.0.0.1");
    const Octets first = round_trip(sender, request(7, ""));
    ASSERT_EQ(first.size(), kStampAuthBaseLength) << server.err();
    EXPECT_TRUE(stamp_packet_verifies(mac, first.data()));
    EXPECT_EQ(sequence_of(first), 0u);
    EXPECT_EQ(be32(first, 48), 7u);
    EXPECT_EQ(first[26], 0x12);
    EXPECT_EQ(first[80], 64);

    Octets flipped = request(8, "");
    flipped[23] ^= 0x01;  // in the timestamp, after the seal
    EXPECT_TRUE(sender.send(flipped, "127.0.0.1", kStampPort));
    EXPECT_TRUE(sender.send(Octets(kV1), "127.0.0.1", kStampPort));  // 44 octets: cannot be verified
    const Sender keyless("127.0.0.2");
    EXPECT_TRUE(keyless.send(request(9, ""), "127.0.0.1", kStampPort));

    // CoS and the HMAC TLV: processed, and the reply's HMAC TLV verifies.
    const Octets with_tlvs = round_trip(sender, request(10, "80040004 b8000000 80080010" + std::string(32, '0')));
    ASSERT_EQ(with_tlvs.size(), kStampAuthBaseLength + 28);
    EXPECT_TRUE(sender.nothing_waiting());
    EXPECT_TRUE(keyless.nothing_waiting());
    EXPECT_TRUE(stamp_packet_verifies(mac, with_tlvs.data()));
    EXPECT_EQ(sequence_of(with_tlvs), 1u);  // the dropped ones used no number
    EXPECT_EQ(with_tlvs[112], 0x00);
    EXPECT_EQ(with_tlvs[120], 0x00);
    EXPECT_TRUE(mac.verify({with_tlvs.data(), 4}, {with_tlvs.data() + 112, 8},
                           std::span<const uint8_t, kStampHmacLength>(with_tlvs.data() + 124, kStampHmacLength)));
    const std::string err = stop();
    EXPECT_EQ(harness::count_of(err, ", failing authentication: 3)\n"), 1) << err;
    EXPECT_EQ(err.find("0102030405"), std::string::npos) << err;
}

// --stamp-only: the STAMP reflector without TWAMP-Control, so another
// program may hold TCP 862; TWAMP-Control's options are refused with it.
// Every bind failure names the protocol, the address and the port.
TEST(StampOnly, RunsWithoutTwampControlAndBindErrorsNameTheSocket) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    unique_fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_storage tcp_862 = address_of("0.0.0.0", kTwampControlPort);
    ASSERT_EQ(bind(tcp.get(), reinterpret_cast<const sockaddr *>(&tcp_862), address_length(AF_INET)), 0);
    ASSERT_EQ(listen(tcp.get(), 1), 0);
    const Sender holder("0.0.0.0", 8621);  // holds UDP 8621
    ASSERT_TRUE(holder.fd.valid());

    const std::string in_use = strerror(EADDRINUSE);
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    const Case refused[] = {
        {{}, "Error on binding TCP [0.0.0.0]:862 (TWAMP-Control): " + in_use + "\n"},
        {{"-6", "x"}, "Error on binding TCP [::]:862 (TWAMP-Control): " + in_use + "\n"},
        {{"--stamp-only", "--allow", "127.0.0.1", "--stamp-port", "8621"},
         "Error on binding UDP [0.0.0.0]:8621 (STAMP): " + in_use + "\n"},
        {{"--stamp-only", "--allow", "127.0.0.1", "-a", "1"},
         "-a cannot be used with --stamp-only: there is no TWAMP-Control\n"},
        {{"--stamp-only", "--allow", "127.0.0.1", "--max-sessions", "5"},
         "--max-sessions cannot be used with --stamp-only: there is no TWAMP-Control\n"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const harness::Finished done = harness::run_to_exit(SERVER_BINARY, c.args);
        ASSERT_TRUE(done.exited);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.err.rfind(c.err_start, 0), 0u) << done.err;
    }

    // In the test ports of a TWAMP server, but there is none here.
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(SERVER_BINARY, {"--stamp-only", "--allow", "127.0.0.1", "--stamp-port", "20500"}, {},
                             &error))
        << error;
    const Sender sender("127.0.0.1");
    ASSERT_TRUE(harness::wait_until(
        [] {
            const std::vector<int> ports = harness::udp_ports();
            return std::find(ports.begin(), ports.end(), 20500) != ports.end();
        },
        10s))
        << server.err();
    ASSERT_TRUE(sender.send(kV1, "127.0.0.1", 20500));
    EXPECT_EQ(sender.receive().size(), 44u) << server.err();
    EXPECT_TRUE(server.running()) << server.err();
}

// --stamp-idle: a session idle that long ends with its line while the
// server runs.
TEST_F(StampServer, IdleSessionsEndAfterStampIdle) {
    start({"--allow", "127.0.0.1", "--stamp-idle", "1"});
    const Sender sender("127.0.0.1");
    ASSERT_EQ(round_trip(sender, kV1).size(), 44u);
    const std::string line =
        "STAMP session [127.0.0.1]:" + std::to_string(sender.port) + ", FW Lost packets: 0/1, FW Loss Ratio: 0.00%\n";
    EXPECT_TRUE(server.wait_for_err(line, 10s)) << server.err();
    // A new request afterwards starts a new session, numbered from 0.
    const Octets reply = round_trip(sender, with_sequence(kV1, 1));
    ASSERT_EQ(reply.size(), 44u);
    EXPECT_EQ(sequence_of(reply), 0u);
}

// Where ports below 1024 are reserved, UDP 862 is bound with the file
// capability, which is gone afterwards.
TEST(StampPrivilegedPort, BoundBeforeTheCapabilitiesGo) {
    std::string error;
    harness::NetworkOptions reserved;
    reserved.privileged_ports_reserved = true;
    ASSERT_TRUE(harness::enter_private_network(&error, reserved)) << error;

    const std::string binary = harness::staged_binary(SERVER_BINARY);
    ASSERT_TRUE(harness::grant_bind_capability(binary)) << strerror(errno);
    harness::ProgramRun server;
    harness::RunOptions options;
    options.stage = false;
    ASSERT_TRUE(server.start(binary, {"--stamp", "--allow", "127.0.0.1"}, options, &error)) << error;
    const Sender sender("127.0.0.1");
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s)) << server.err();
    ASSERT_TRUE(sender.send(kV1, "127.0.0.1", kStampPort));
    EXPECT_EQ(sender.receive().size(), 44u) << server.err();
    harness::expect_no_capabilities(server.pid());
}

}  // namespace
