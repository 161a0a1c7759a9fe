// The reflector on real loopback UDP sockets: reflection sizes and fields,
// short datagrams, foreign senders, ECN, and the forward-loss counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/security/packet_auth.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "server/reflection.h"
#include "server/reflector.h"
#include "server/settings.h"
#include "tests/server/control_peer.h"
#include "tests/server/server_fixture.h"

namespace {

using std::chrono::milliseconds;

class Reflector : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        slot().status = kTesting;
        session_fd = peer::udp_socket(AF_INET, "127.0.0.1", &session_port);
        sender = peer::udp_socket(AF_INET, "127.0.0.1", &sender_port);
        ASSERT_TRUE(session_fd.valid() && sender.valid());
        set_socket_ttl(session_fd.get(), 255);
        request_ttl_tos(session_fd.get());
        request_receive_time(session_fd.get());
        set_socket_tos(session_fd.get(), 0xB8);  // DSCP 46, as admission sets it
        TestSession &s = slot().sessions[0];
        s.socket.reset(dup(session_fd.get()));  // the same socket
        s.req.SenderPort = htons(sender_port);
        s.req.ReceiverPort = htons(session_port);
        const uint8_t dscp = 0x2E;
        std::memcpy(&s.req.TypePDescriptor, &dscp, 1);
        slot().sess_no = 1;
    }

    TestSession &session() { return slot().sessions[0]; }

    // Sends a datagram from `from` and lets the reflector handle it.
    int reflect(int from, uint32_t seq, std::size_t length) {
        EXPECT_TRUE(peer::send_test_packet(from, AF_INET, "127.0.0.1", session_port, seq, length));
        pollfd p = {session_fd.get(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        return receive_test_message(&slot(), 0, now);
    }

    // Modes 2 and 4: fresh keys for the session and for the sender's *client.
    void protect(uint32_t mode, TestSessionCipher *client) {
        const uint8_t sid[kSidLength] = {0x7f, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        SessionKeys keys;
        ASSERT_TRUE(make_session_keys(&keys));
        SessionSecurity &security = session().reflector.security;
        security = SessionSecurity{};
        ASSERT_TRUE(security.cipher.init(sid, keys) && client->init(sid, keys));
        slot().mode = static_cast<int>(mode);
    }

    // Sends `length` octets as they are from the sender; the reflector handles them.
    void reflect_octets(const void *octets, std::size_t length) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(session_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(sender.get(), octets, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(length));
        pollfd p = {session_fd.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        receive_test_message(&slot(), 0, now);
    }

    int tos_of_session_socket() {
        int tos = 0;
        socklen_t length = sizeof tos;
        getsockopt(session_fd.get(), IPPROTO_IP, IP_TOS, &tos, &length);
        return tos;
    }

    unique_fd session_fd;
    unique_fd sender;
    uint16_t session_port = 0;
    uint16_t sender_port = 0;
};

// A clock daemon's report: synchronised, 1500 us of estimated error.
ClockDiscipline synchronised_clock() {
    ClockDiscipline clock;
    clock.esterror = 1500;
    clock.maxerror = 1200;
    clock.precision = 1;
    return clock;
}
const uint16_t kSeamEstimate = error_estimate_of(synchronised_clock());

TEST_F(Reflector, ReflectionLengthAndFields) {
    set_clock_discipline_reader(synchronised_clock);
    const std::pair<std::size_t, int> cases[] = {{14, 41}, {40, 41}, {41, 41}, {42, 42}, {1472, 1472}, {1500, 1472}};
    uint32_t expected_seq = 0;
    for (const auto &[sent, reflected] : cases) {
        SCOPED_TRACE(std::to_string(sent));
        const TWAMPTimestamp before = get_timestamp();
        testing::internal::CaptureStderr();
        EXPECT_EQ(reflect(sender.get(), 1000 + expected_seq * 7, sent), reflected);
        testing::internal::GetCapturedStderr();
        ReflectorUPacket back;
        ASSERT_EQ(peer::receive_datagram(sender.get(), &back), reflected);
        const TWAMPTimestamp after = get_timestamp();
        EXPECT_EQ(ntohl(back.seq_number), expected_seq);  // 0, 1, 2 ... whatever the sender's numbers
        EXPECT_EQ(ntohl(back.sender_seq_number), 1000 + expected_seq * 7);
        EXPECT_EQ(ntohs(back.error_estimate), kSeamEstimate);
        EXPECT_EQ(ntohs(back.sender_error_estimate), 0x8001);  // the scripted sender's own, copied
        EXPECT_EQ(back.sender_ttl, 64);  // the loopback sender's default TTL
        EXPECT_EQ(back.sender_tos, 0);   // only in DSCP/ECN mode
        EXPECT_LE(get_usec(&before), get_usec(&back.receive_time));
        EXPECT_LE(get_usec(&back.receive_time), get_usec(&back.time));
        EXPECT_LE(get_usec(&back.time), get_usec(&after));
        expected_seq++;
    }
    set_clock_discipline_reader(nullptr);
}

TEST_F(Reflector, SenderTosReturnedOnlyInDscpEcnMode) {
    const int tos = 0x88;
    ASSERT_EQ(setsockopt(sender.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
    for (const int mode : {1, 1 | static_cast<int>(kModeDSCPECN)}) {
        slot().mode = mode;
        testing::internal::CaptureStderr();
        reflect(sender.get(), 0, 42);
        testing::internal::GetCapturedStderr();
        ReflectorUPacket back;
        ASSERT_EQ(peer::receive_datagram(sender.get(), &back), 42);
        EXPECT_EQ(back.sender_tos, mode == 1 ? 0 : 0x88) << mode;
    }
}

TEST_F(Reflector, ShortDatagramIsReportedAndLeavesTheSessionAsItWas) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(reflect(sender.get(), 9, 13), 13);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[127.0.0.1] Short TWAMP-Test packet: 13 octets, shorter than the 14-octet header\n");
    ReflectorUPacket back;
    EXPECT_EQ(peer::receive_datagram(sender.get(), &back, milliseconds(100)), -1);
    EXPECT_EQ(session().reflector.counters.fw_msg, 0u);

    // The peer's empty datagram is a failed receive, shown with the zero
    // address (a second later: such lines come one a second per session).
    now += 1000000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reflect(sender.get(), 9, 0), 0);
    const std::string empty = testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty, "[0.0.0.0] Failed to receive TWAMP-Test packet: empty datagram\n");
    EXPECT_EQ(peer::receive_datagram(sender.get(), &back, milliseconds(100)), -1);

    testing::internal::CaptureStderr();
    reflect(sender.get(), 10, 14);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(peer::receive_datagram(sender.get(), &back), 41);
    EXPECT_EQ(ntohl(back.seq_number), 0u);
}

// A NAT that rewrites ports delivers the packets from a port other than the
// SenderPort; only that port has a mapping back.
TEST_F(Reflector, AnswersThePortTheDatagramCameFrom) {
    uint16_t other_port = 0;
    unique_fd other = peer::udp_socket(AF_INET, "127.0.0.1", &other_port);
    testing::internal::CaptureStderr();
    reflect(other.get(), 0, 14);
    testing::internal::GetCapturedStderr();
    ReflectorUPacket back;
    EXPECT_EQ(peer::receive_datagram(other.get(), &back), 41);
    EXPECT_EQ(peer::receive_datagram(sender.get(), &back, milliseconds(100)), -1);
}

TEST_F(Reflector, DatagramsFromOtherHostsAreDroppedUnanswered) {
    uint16_t port = 0;
    unique_fd stranger = peer::udp_socket(AF_INET, "127.0.0.2", &port);
    ASSERT_TRUE(stranger.valid());
    session().req.SenderPort = htons(port);  // even aimed right back at it
    const ReflectorCounters before = session().reflector.counters;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reflect(stranger.get(), 5, 14), 0);
    EXPECT_EQ(reflect(stranger.get(), 6, 10), 0);  // not even a short-packet report
    EXPECT_EQ(reflect(stranger.get(), 7, 0), 0);   // nor a failed-receive report
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ReflectorUPacket back;
    EXPECT_EQ(peer::receive_datagram(stranger.get(), &back, milliseconds(100)), -1);
    EXPECT_EQ(std::memcmp(&before, &session().reflector.counters, sizeof before), 0);
    EXPECT_EQ(session().reflector.last_packet_time, 0u);
    // Counted, and told when the session ends.
    testing::internal::CaptureStderr();
    end_test_session(*state, &slot(), 0);
    const std::string sender = "[127.0.0.1]:" + std::to_string(port);
    EXPECT_EQ(sids_blanked(testing::internal::GetCapturedStderr()),
              session_line(0, sender) +
                  "Session: 0, FW Lost packets: 0/0, no test packet received\n"
                  "Session: 0, Test packets from other hosts dropped: 3\n");
}

TEST_F(Reflector, FirstPacketEcnSetsTheSocketTosOnce) {
    struct Case {
        int first_ecn;
        int tos_after;
    };
    const Case cases[] = {{3, 0xBA}, {1, 0xB9}, {2, 0xBA}, {0, 0xB8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first_ecn));
        set_socket_tos(session_fd.get(), 0xB8);
        session().reflector.counters.fw_msg = 0;
        for (const int ecn : {c.first_ecn, 1, 3}) {  // later packets change nothing
            const int tos = 0xB8 | ecn;
            ASSERT_EQ(setsockopt(sender.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
            testing::internal::CaptureStderr();
            reflect(sender.get(), session().reflector.counters.snd_nb + 1, 14);
            testing::internal::GetCapturedStderr();
            ReflectorUPacket back;
            peer::receive_datagram(sender.get(), &back);
            EXPECT_EQ(tos_of_session_socket(), c.tos_after);
        }
    }
}

TEST_F(Reflector, LossLineEveryTenCountedPackets) {
    set_verbose_output(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (uint32_t seq = 0; seq < 10; seq++) {
        reflect(sender.get(), seq, 14);
    }
    reflect(sender.get(), 15, 14);  // fw_msg steps over 20: no line
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FW Lost packets: 0/10, FW Loss Ratio: 0.00%\n");
    set_verbose_output(false);
}

TEST(ForwardLoss, SerialNumberCounting) {
    struct Case {
        std::vector<uint32_t> seqs;
        uint32_t fw_msg;
        uint32_t fw_lst_msg;
        uint32_t snd_nb;
    };
    const Case cases[] = {
        {{5}, 1, 0, 5},
        {{5, 8}, 4, 2, 8},
        {{5, 8, 8}, 4, 2, 8},                  // duplicate: nothing changes
        {{5, 8, 6}, 4, 1, 8},                  // late: one fewer lost
        {{5, 8, 6, 7, 6}, 4, 0, 8},            // never below zero
        {{5, 4}, 1, 0, 5},                     // late with nothing lost
        {{0xFFFFFFFEu, 1}, 4, 2, 1},           // newer across the wrap
        {{1, 0xFFFFFFFEu}, 1, 0, 1},           // older across the wrap
        {{0, 0x7FFFFFFFu}, 0x80000000u, 0x7FFFFFFEu, 0x7FFFFFFFu},
        {{0, 0x80000000u}, 1, 0, 0},           // half the number space away: not newer
        // leaps that would overflow the counts: they stop at the largest
        {{0, 0x7FFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFDu}, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFDu},
        {{0, 0x7FFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFDu, 0x7FFFFFFEu}, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFEu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.seqs));
        ReflectorCounters s;
        for (const uint32_t seq : c.seqs) {
            count_forward_packet(&s, seq);
        }
        EXPECT_EQ(s.fw_msg, c.fw_msg);
        EXPECT_EQ(s.fw_lst_msg, c.fw_lst_msg);
        EXPECT_EQ(s.snd_nb, c.snd_nb);
    }
}

// The pure reflection step: received octets, TTL/TOS, counters and mode in;
// the reflected octets, their length and the new counters out.
ReflectorCounters counters(uint32_t seq_nb, uint32_t snd_nb, uint32_t fw_msg, uint32_t fw_lst_msg) {
    ReflectorCounters c;
    c.seq_nb = seq_nb;
    c.snd_nb = snd_nb;
    c.fw_msg = fw_msg;
    c.fw_lst_msg = fw_lst_msg;
    return c;
}

TEST(MakeReflection, OctetsLengthAndCounters) {
    struct Case {
        const char *name;
        std::size_t length;
        uint32_t sender_seq;
        TtlTos arrived;
        ReflectorCounters before;
        uint32_t mode;
        std::size_t reflected_length;
        uint8_t sender_tos;
        ReflectorCounters after;
        bool first;
    };
    const Case cases[] = {
        {"first packet", 14, 5, {64, 0xB9}, {}, 1, 41, 0, counters(1, 5, 1, 0), true},
        {"gap of two", 42, 8, {64, 0xB9}, counters(1, 5, 1, 0), 1, 42, 0, counters(2, 8, 4, 2), false},
        {"DSCP/ECN mode returns the TOS", 42, 9, {17, 0xB9}, counters(2, 8, 4, 2), 1 | kModeDSCPECN, 42, 0xB9,
         counters(3, 9, 5, 2),
         false},
        {"DSCP/ECN mode, too short for the TOS octet", 41, 9, {17, 0xB9}, {}, 1 | kModeDSCPECN, 41, 0xB9,
         counters(1, 9, 1, 0), true},
        {"duplicate", 40, 9, {1, 0}, counters(3, 9, 5, 2), 1, 41, 0, counters(4, 9, 5, 2), false},
        {"late", 1472, 7, {1, 0}, counters(4, 9, 5, 2), 0x121, 1472, 0, counters(5, 9, 5, 1), false},
        {"reflector number wraps", 100, 10, {255, 0}, counters(0xFFFFFFFFu, 9, 5, 1), 1, 100, 0, counters(0, 10, 6, 1),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SenderUPacket packet{};
        packet.seq_number = htonl(c.sender_seq);
        packet.time = {htonl(3900000000u), htonl(77u)};
        packet.error_estimate = htons(0x0102);
        std::memset(packet.padding, 0xEE, sizeof packet.padding);  // never reflected
        const TWAMPTimestamp t2 = {htonl(3900000001u), htonl(99u)};
        const Reflection r = make_reflection(packet, c.length, c.arrived, t2, 0x8123, c.before, c.mode);

        ReflectorUPacket expected{};
        expected.seq_number = htonl(c.before.seq_nb);
        expected.error_estimate = htons(0x8123);
        expected.receive_time = t2;
        expected.sender_seq_number = packet.seq_number;
        expected.sender_time = packet.time;
        expected.sender_error_estimate = packet.error_estimate;
        expected.sender_ttl = c.arrived.ttl;
        expected.sender_tos = c.sender_tos;
        EXPECT_EQ(std::memcmp(&r.packet, &expected, sizeof expected), 0);  // T3 still zero, padding zero
        EXPECT_EQ(r.length, c.reflected_length);
        EXPECT_EQ(r.counters.seq_nb, c.after.seq_nb);
        EXPECT_EQ(r.counters.snd_nb, c.after.snd_nb);
        EXPECT_EQ(r.counters.fw_msg, c.after.fw_msg);
        EXPECT_EQ(r.counters.fw_lst_msg, c.after.fw_lst_msg);
        EXPECT_EQ(r.first_packet, c.first);
    }
}

// RFC 6038 reflect-octets: the L octets at the start of the sender's padding
// come back at the start of the reflection's padding, whatever the rest of
// the packet, and the reflection is long enough to hold them all.
TEST(MakeReflection, ReflectOctetsAtTheOffsetsOfEachLayout) {
    struct Case {
        const char *name;
        uint32_t mode;
        std::size_t received;
        std::size_t length;    // L
        std::size_t from;      // where the sender's field starts
        std::size_t at;        // where the reflection carries it
        std::size_t present;   // octets of the field the datagram holds
        std::size_t reflected_length;
    };
    const Case cases[] = {
        {"mode 1, P = 40", kModeUnauthenticated | kModeReflectOctets, 54, 8, 14, 41, 8, 54},
        {"short of the field", kModeUnauthenticated | kModeReflectOctets, 18, 8, 14, 41, 4, 49},
        {"field whole, no more", kModeUnauthenticated | kModeReflectOctets, 40, 8, 14, 41, 8, 49},
        {"longer than the field", kModeUnauthenticated | kModeReflectOctets, 50, 8, 14, 41, 8, 50},
        {"DSCP-ECN: after the TOS octet", kModeUnauthenticated | kModeReflectOctets | kModeDSCPECN, 60, 2, 14, 42, 2,
         60},
        {"symmetrical: after the zero octets", kModeUnauthenticated | kModeReflectOctets | KModeSymmetrical, 61, 8,
         41, 41, 8, 61},
        {"none asked", kModeUnauthenticated | kModeReflectOctets, 54, 0, 14, 41, 0, 54},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t datagram[kMaxTestPacket] = {};
        for (std::size_t i = 14; i < c.received; i++) {
            datagram[i] = static_cast<uint8_t>(i - c.from + 0x40);  // the field's first octet is 0x40
        }
        SenderUPacket packet;
        std::memcpy(&packet, datagram, sizeof packet);
        const OctetsToReflect reflect = octets_to_reflect(datagram, c.received, c.mode, c.length);
        const Reflection r = make_reflection(packet, c.received, {64, 0}, {}, 0x8001, {}, c.mode, reflect);
        EXPECT_EQ(r.length, c.reflected_length);
        const auto *out = reinterpret_cast<const uint8_t *>(&r.packet);
        for (std::size_t i = 0; i < c.length; i++) {
            EXPECT_EQ(out[c.at + i], i < c.present ? 0x40 + i : 0) << "octet " << i;
        }
        for (std::size_t i = c.at + c.length; i < kMaxTestPacket; i++) {
            ASSERT_EQ(out[i], 0) << "octet " << i << " beyond the field";
        }
    }
}

TEST(ClassifyDatagram, ByLengthAndSender) {
    sockaddr_storage peer = loopback_peer("127.0.0.1");
    sockaddr_storage same = loopback_peer("127.0.0.1");
    reinterpret_cast<sockaddr_in *>(&same)->sin_port = htons(1);  // any port of the peer's host
    const sockaddr_storage other = loopback_peer("127.0.0.2");
    const sockaddr_storage none = {};
    struct Case {
        int received;
        const sockaddr_storage *source;
        DatagramClass expected;
    };
    const Case cases[] = {
        {14, &same, DatagramClass::kReflect}, {1472, &same, DatagramClass::kReflect},
        {13, &same, DatagramClass::kShort},   {1, &same, DatagramClass::kShort},
        {0, &same, DatagramClass::kFailed},   {-1, &none, DatagramClass::kFailed},
        {14, &other, DatagramClass::kStranger}, {0, &other, DatagramClass::kStranger},
        {10, &other, DatagramClass::kStranger},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.received));
        EXPECT_EQ(classify_datagram(c.received, *c.source, peer), c.expected);
    }
}

// A packet whose number was counted already is a duplicate: counted as such,
// never taken back from the lost ones; only a late packet not seen before is.
TEST(ForwardLoss, DuplicatesNeverChangeTheLoss) {
    struct Case {
        std::vector<uint32_t> seqs;
        uint32_t fw_msg;
        uint32_t fw_lst_msg;
        uint32_t duplicates;
    };
    const Case cases[] = {
        {{0, 1, 2, 5, 1}, 6, 2, 1},                // an older counted one again
        {{0, 3, 1, 1, 1}, 4, 1, 2},                // late once, then twice again
        {{0, 3, 3, 3}, 4, 2, 2},                   // the newest again
        {{0, 1500, 1499, 1499, 477}, 1501, 1497, 1},  // the oldest number the window holds is late
        {{0, 1500, 476}, 1501, 1499, 0},           // older than the window: nothing changes
        {{0xFFFFFFFFu, 1, 0, 0, 0xFFFFFFFFu}, 3, 0, 2},  // across the wrap
        {{0, 5000, 4000, 4000}, 5001, 4998, 1},    // a leap past the whole window
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.seqs));
        ReflectorCounters s;
        for (const uint32_t seq : c.seqs) {
            count_forward_packet(&s, seq);
        }
        EXPECT_EQ(s.fw_msg, c.fw_msg);
        EXPECT_EQ(s.fw_lst_msg, c.fw_lst_msg);
        EXPECT_EQ(s.duplicates, c.duplicates);
    }
}

TEST_F(Reflector, SessionEndLineCountsDuplicatesApart) {
    for (const uint32_t seq : {0u, 1u, 3u, 1u, 2u, 2u}) {
        testing::internal::CaptureStderr();
        reflect(sender.get(), seq, 14);
        testing::internal::GetCapturedStderr();
    }
    testing::internal::CaptureStderr();
    end_test_session(*state, &slot(), 0);
    EXPECT_EQ(sids_blanked(testing::internal::GetCapturedStderr()),
              session_line(0, "[127.0.0.1]:" + std::to_string(sender_port)) +
                  "Session: 0, FW Lost packets: 0/4, FW Loss Ratio: 0.00%\n"
                  "Session: 0, Duplicates: 2\n");
}

// Lines about single packets come one a second per session; the first one
// after a held-back stretch says how many were not shown, and the session's
// end counts those held back since.
TEST_F(Reflector, PacketLinesAreRateLimitedPerSession) {
    const std::string shorter = "[127.0.0.1] Short TWAMP-Test packet: 13 octets, shorter than the 14-octet header\n";
    const std::string held = "[127.0.0.1] 5 more lines about the test packets of port " +
                             std::to_string(session_port) + " not shown\n";
    const struct {
        uint64_t advance_usec;
        int datagrams;
        std::string err;
    } steps[] = {
        {0, 5, shorter},
        {999999, 1, ""},  // the same second: the fifth held back
        {1, 2, held + shorter},
        {0, 3, ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.advance_usec);
        now += step.advance_usec;
        testing::internal::CaptureStderr();
        for (int i = 0; i < step.datagrams; i++) {
            EXPECT_EQ(reflect(sender.get(), 9, 13), 13);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.err);
    }
    testing::internal::CaptureStderr();
    end_test_session(*state, &slot(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Session: 0, Lines about its test packets not shown: 4\n"),
              std::string::npos);
}

// Modes 2 and 4 (RFC 4656 section 4.2): a sender packet with one flipped bit
// is dropped unanswered and counted; the others come back in the 112-octet
// format, sealed under the session's keys; forward loss counts the dropped
// one as a lost packet.
TEST_F(Reflector, ProtectedModesAnswerOnlyPacketsThatVerify) {
    for (const uint32_t mode : {kModeAuthenticated, kModeEncrypted}) {
        SCOPED_TRACE(mode);
        TestSessionCipher client;
        protect(mode, &client);
        const SessionSecurity &security = session().reflector.security;
        session().reflector.counters = ReflectorCounters{};
        for (uint32_t seq = 0; seq < 3; ++seq) {
            SenderAPacket packet{};
            packet.seq_number = htonl(seq);
            packet.time = get_timestamp();
            ASSERT_EQ(seal_sender_packet(client, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), 120)),
                      TestPacketCheck::kOk);
            if (seq == 1) {
                reinterpret_cast<uint8_t *>(&packet)[2] ^= 0x01;
            }
            reflect_octets(&packet, 120);
        }
        for (const uint32_t expected : {0u, 2u}) {
            ReflectorAPacket back;
            const int length = peer::receive_datagram(sender.get(), reinterpret_cast<ReflectorUPacket *>(&back));
            ASSERT_EQ(length, 120);
            ASSERT_EQ(open_reflector_packet(client, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&back), 120)),
                      TestPacketCheck::kOk);
            EXPECT_EQ(ntohl(back.sender_seq_number), expected);
            EXPECT_EQ(ntohl(back.seq_number), expected / 2);  // the reflector's own numbers: 0, 1
            EXPECT_EQ(back.sender_ttl, 64);
        }
        ReflectorUPacket none;
        EXPECT_LT(peer::receive_datagram(sender.get(), &none, milliseconds(100)), 0);
        EXPECT_EQ(security.rejected, 1u);
        EXPECT_EQ(session().reflector.counters.fw_lst_msg, 1u);
        EXPECT_EQ(session().reflector.counters.fw_msg, 3u);
    }
}

// Modes 2 and 4 with reflect-octets: the clear padding after the sender's
// 48-octet header comes back after the reflection's 112-octet one.
TEST_F(Reflector, ProtectedModesReflectTheOctetsAfterTheLongHeader) {
    for (const uint32_t mode : {kModeAuthenticated, kModeEncrypted}) {
        SCOPED_TRACE(mode);
        TestSessionCipher client;
        protect(mode | kModeReflectOctets, &client);
        session().reflector.octets_to_reflect = 8;
        SenderAPacket packet{};
        packet.seq_number = htonl(mode);
        for (uint8_t i = 0; i < 72; ++i) {
            packet.padding[i] = static_cast<uint8_t>(0xA0 + i);
        }
        ASSERT_EQ(seal_sender_packet(client, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&packet), 120)),
                  TestPacketCheck::kOk);
        reflect_octets(&packet, 120);
        ReflectorAPacket back;
        ASSERT_EQ(peer::receive_datagram(sender.get(), reinterpret_cast<ReflectorUPacket *>(&back)), 120);
        ASSERT_EQ(open_reflector_packet(client, mode, std::span<uint8_t>(reinterpret_cast<uint8_t *>(&back), 120)),
                  TestPacketCheck::kOk);
        for (uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(back.padding[i], 0xA0 + i) << "octet " << static_cast<int>(i);
        }
    }
}

}  // namespace
