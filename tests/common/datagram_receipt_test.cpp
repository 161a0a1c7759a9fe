/*
 * Checks how the control data received with a datagram becomes a TTL, a TOS and an arrival time,
 * first on hand-built buffers and then over real loopback sockets. The DecodeArrival tests feed
 * decode_arrival, mostly with messages chained in a ControlData that may be cut short, and compare
 * the values and, where warnings matter, the text on stderr. The receive tests ask the receiving
 * socket for TTL, TOS or kernel time before anything is sent, then read through
 * receive_test_packet or a TestReceiveBatch. The packet and source buffers belong to the test and
 * have to outlive the receive that fills them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/datagram_receipt.h"
#include "common/socket_options.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "tests/harness/loopback_udp.h"

namespace {

// Takes the clock through the same TWAMPTimestamp and get_usec conversion as an arrival time, so
// the two share an epoch and can be subtracted.
uint64_t get_usec_now() {
    const TWAMPTimestamp now = get_timestamp();
    return get_usec(&now);
}

// Builds control data message by message, as the kernel lays it out.
class ControlData {
public:
    // Appends one message: zeroed room of CMSG_SPACE(length) octets, then the header, then the
    // value behind it. cmsg_len leaves out the tail padding: on 64-bit Linux an int gives a length
    // of 20 in 24 octets of room, so the next header starts aligned at 24. The returned reference
    // is to the object itself, so a chain on a temporary has to be copied within the same
    // expression, as the case tables do.
    ControlData &add(int level, int type, const void *value, std::size_t length) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + CMSG_SPACE(length), 0);
        cmsghdr header = {};
        header.cmsg_len = CMSG_LEN(length);
        header.cmsg_level = level;
        header.cmsg_type = type;
        std::memcpy(bytes_.data() + start, &header, sizeof header);
        std::memcpy(bytes_.data() + start + CMSG_LEN(0), value, length);
        return *this;
    }
    ControlData &add_int(int level, int type, int value) { return add(level, type, &value, sizeof value); }
    // Linux delivers IP_TOS as a single octet but IP_TTL as an int, so the tables need both
    // widths.
    ControlData &add_octet(int level, int type, uint8_t value) { return add(level, type, &value, 1); }
    // Cuts the buffer but leaves each cmsg_len as written, so a header can promise more than is
    // there. A length above the current size would append zeros instead.
    ControlData &truncate(std::size_t length) {
        bytes_.resize(length);
        return *this;
    }

    // Without a record each message of an unknown kind is reported, so the tables can expect exact
    // text whatever ran before.
    Arrival decode(ControlWarning *warning = nullptr) const {
        return decode_arrival(bytes_.data(), bytes_.size(), warning);
    }

private:
    std::vector<unsigned char> bytes_;
};

const timespec kArrival = {1700000000, 123456789};

struct WalkCase {
    const char *name;
    ControlData data;
    int ttl;
    int tos;
    // All that is printed to stderr, compared whole, so an empty string demands silence.
    const char *warnings;
};

TEST(DecodeArrival, WalksControlData) {
    // On 64-bit Linux one int message takes 24 octets, its data ending at 20. Cut to 15, not even
    // the 16-octet header is whole and the TTL stays 0. Cut to 31, the first message is intact and
    // gives 57, while the 7 octets left of the second header must not cause a warning. The TOS
    // given as the int 0x1B8 keeps its low octet, 0xB8.
    const WalkCase cases[] = {
        {"none", ControlData(), 0, 0, ""},
        {"ttl then tos", ControlData().add_int(IPPROTO_IP, IP_TTL, 57).add_octet(IPPROTO_IP, IP_TOS, 0xB8), 57, 0xB8,
         ""},
        {"tos then ttl", ControlData().add_octet(IPPROTO_IP, IP_TOS, 0xB8).add_int(IPPROTO_IP, IP_TTL, 57), 57, 0xB8,
         ""},
        {"tos as an int", ControlData().add_int(IPPROTO_IP, IP_TOS, 0x1B8), 0, 0xB8, ""},
        {"hop limit", ControlData().add_int(IPPROTO_IPV6, IPV6_HOPLIMIT, 64), 64, 0, ""},
        {"traffic class", ControlData().add_int(IPPROTO_IPV6, IPV6_TCLASS, 0x2E), 0, 0x2E, ""},
        {"unknown message", ControlData().add_int(IPPROTO_IP, IP_OPTIONS, 1).add_int(IPPROTO_IP, IP_TTL, 9), 9, 0,
         "\tWarning, unexpected data of level 0 and type 4\n"},
        {"receive time is known", ControlData().add(SOL_SOCKET, SCM_TIMESTAMPNS, &kArrival, sizeof kArrival).add_int(
                                      IPPROTO_IP, IP_TTL, 9),
         9, 0, ""},
        {"truncated receive time", ControlData().add(SOL_SOCKET, SCM_TIMESTAMPNS, &kArrival, 7), 0, 0, ""},
        {"two ttls, the later wins", ControlData().add_int(IPPROTO_IP, IP_TTL, 1).add_int(IPPROTO_IP, IP_TTL, 2), 2,
         0, ""},
        {"shorter than a header", ControlData().add_int(IPPROTO_IP, IP_TTL, 57).truncate(15), 0, 0, ""},
        {"second header cut off", ControlData().add_int(IPPROTO_IP, IP_TTL, 57).add_int(IPPROTO_IP, 99, 1).truncate(31),
         57, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to start before the decode, and reading it ends it, so each case begins
        // with empty text.
        testing::internal::CaptureStderr();
        const Arrival values = c.data.decode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(values.ttl, c.ttl);
        EXPECT_EQ(values.tos, c.tos);
    }
}

// The warning for a message of an unknown kind comes once for each socket's
// record, whatever the datagrams after it bring; without a record, each time.
TEST(DecodeArrival, WarnsOncePerSocketRecord) {
    // Two unknown messages in one buffer, types 4 and 99. With a record only the first is printed,
    // which shows that a record covers the socket as a whole and not each type.
    const ControlData unknown = ControlData().add_int(IPPROTO_IP, IP_OPTIONS, 1).add_int(IPPROTO_IP, 99, 2);
    const std::string first = "\tWarning, unexpected data of level 0 and type 4\n";
    ControlWarning socket_a;
    ControlWarning socket_b;
    // The order matters: socket_a is silent on its second use, socket_b still prints its own first
    // warning, and socket_a stays silent after that, so neither record affects the other.
    const struct {
        ControlWarning *record;
        std::string printed;
    } steps[] = {{&socket_a, first}, {&socket_a, ""}, {&socket_b, first}, {&socket_a, ""},
                 {nullptr, first + "\tWarning, unexpected data of level 0 and type 99\n"}};
    for (const auto &step : steps) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(unknown.decode(step.record).ttl, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.printed);
    }
}

TEST(DecodeArrival, ReceiveTimeOnlyFromAWholeValidMessage) {
    // One past the largest valid nanosecond count, 999999999.
    const timespec bad_nsec = {1700000000, 1000000000};
    // On 64-bit Linux the whole message has a cmsg_len of 32, 16 of header and 16 of timespec. Cut
    // to 24 octets, the header is complete but half the timespec is gone, so no time may be taken
    // from it. The 15-octet value has a cmsg_len that matches its data, 31, and is refused for
    // being too small.
    const struct {
        const char *name;
        ControlData data;
        bool found;
    } cases[] = {
        {"none", ControlData(), false},
        {"whole, after a TTL",
         ControlData().add_int(IPPROTO_IP, IP_TTL, 9).add(SOL_SOCKET, SCM_TIMESTAMPNS, &kArrival, sizeof kArrival),
         true},
        {"data cut short", ControlData().add(SOL_SOCKET, SCM_TIMESTAMPNS, &kArrival, sizeof kArrival - 1), false},
        {"buffer cut short", ControlData().add(SOL_SOCKET, SCM_TIMESTAMPNS, &kArrival, sizeof kArrival).truncate(24),
         false},
        {"nanoseconds out of range", ControlData().add(SOL_SOCKET, SCM_TIMESTAMPNS, &bad_nsec, sizeof bad_nsec),
         false},
        {"another level", ControlData().add(IPPROTO_IP, SCM_TIMESTAMPNS, &kArrival, sizeof kArrival), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Arrival arrival = c.data.decode();
        EXPECT_EQ(arrival.kernel_time, c.found);
        if (c.found) {
            // The time is kept as seconds and a 32-bit binary fraction, whose steps of about 0.23
            // ns are fine enough to give back the same nanosecond.
            const timespec back = timestamp_to_timespec(arrival.time);
            EXPECT_EQ(back.tv_sec, kArrival.tv_sec);
            EXPECT_EQ(back.tv_nsec, kArrival.tv_nsec);
        }
    }
}

TEST(DecodeArrival, MalformedLengthsEndTheWalk) {
    // A plain octet array may start at any address; the alignment makes it a valid place for a
    // cmsghdr.
    alignas(cmsghdr) unsigned char control[64] = {};
    cmsghdr header = {};
    header.cmsg_len = 0;  // would loop forever with naive stepping
    header.cmsg_level = IPPROTO_IP;
    header.cmsg_type = IP_TTL;
    std::memcpy(control, &header, sizeof header);
    EXPECT_EQ(decode_arrival(control, sizeof control, nullptr).ttl, 0);

    // Rounding the largest size_t up to the alignment, or adding it to an offset, wraps around, so
    // a length has to be compared with the octets left before it is used for a step.
    header.cmsg_len = ~std::size_t{0};  // far beyond the buffer
    std::memcpy(control, &header, sizeof header);
    EXPECT_EQ(decode_arrival(control, sizeof control, nullptr).ttl, 0);
}

TEST(ReceiveTestPacket, LoopbackDeliversTtlTosAndCutsTo1472) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in addr;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &addr)) << strerror(errno);
    // The receiver's own TTL differs from the sender's, so the 57 read back can only have come
    // with the datagram.
    set_socket_ttl(receiver.get(), 255);
    request_ttl_tos(receiver.get());
    set_socket_ttl(sender.get(), 57);
    set_socket_tos(sender.get(), 0xB8);

    // 28 octets more than a receive keeps. The pattern counts up and repeats every 256, so octets
    // that are missing or slightly shifted show in the comparison below.
    std::vector<unsigned char> datagram(1500);
    for (std::size_t i = 0; i < datagram.size(); ++i) {
        datagram[i] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(sendto(sender.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                     sizeof addr),
              1500);

    SenderUPacket packet;
    std::memset(&packet, 0, sizeof packet);
    sockaddr_in source = {};
    TestReceipt receipt;
    // The receipt only points at the packet and the address; source_length states the room there
    // is for the address.
    receipt.packet = &packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    testing::internal::CaptureStderr();
    // The result is the number of octets kept, not the 1500 sent, and the cut prints nothing.
    ASSERT_EQ(receive_test_packet(receiver.get(), &receipt), 1472);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::memcmp(&packet, datagram.data(), 1472), 0);
    EXPECT_EQ(source.sin_family, AF_INET);
    EXPECT_EQ(source.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    const TtlTos values = get_ttl_tos(&receipt);
    EXPECT_EQ(values.ttl, 57);
    EXPECT_EQ(values.tos, 0xB8);
}

TEST(ReceiveTestPacket, Ipv6DeliversHopLimitTrafficClassAndWholeSource) {
    unique_fd receiver(socket(AF_INET6, SOCK_DGRAM, 0));
    unique_fd sender(socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Without IPv6 the socket or the bind fails, and the test is skipped rather than failed. Port
    // 0 lets the kernel choose one, which is why the address is read back afterwards.
    if (!receiver.valid() || bind(receiver.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    request_ttl_tos(receiver.get());
    set_socket_ttl(sender.get(), 33);
    set_socket_tos(sender.get(), 0x2C);
    sockaddr_in6 from = {};
    from.sin6_family = AF_INET6;
    from.sin6_addr = in6addr_loopback;
    // Binding the sender before it sends fixes its port, so the source reported by the receive can
    // be compared with a known one.
    ASSERT_EQ(bind(sender.get(), reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    len = sizeof from;
    ASSERT_EQ(getsockname(sender.get(), reinterpret_cast<sockaddr *>(&from), &len), 0);

    // Thirteen characters and the terminating zero make the 14 octets.
    const char payload[14] = "fourteen-byte";
    ASSERT_EQ(sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 14);
    SenderUPacket packet;
    std::memset(&packet, 0, sizeof packet);
    sockaddr_in6 source = {};
    TestReceipt receipt;
    receipt.packet = &packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    ASSERT_EQ(receive_test_packet(receiver.get(), &receipt), 14);
    EXPECT_EQ(source.sin6_family, AF_INET6);
    EXPECT_EQ(source.sin6_port, from.sin6_port);
    // In a sockaddr_in6 the address takes octets 8 to 23. A source cut to the 16 octets of a
    // sockaddr_in would lose the final 1 of ::1 and fail here.
    EXPECT_EQ(std::memcmp(&source.sin6_addr, &in6addr_loopback, 16), 0);
    const TtlTos values = get_ttl_tos(&receipt);
    EXPECT_EQ(values.ttl, 33);
    EXPECT_EQ(values.tos, 0x2C);
}

// A datagram that waits in the socket is stamped when it arrived, not when
// it was read: the kernel time is closer to the send than to the read.
TEST(ReceiveTestPacket, KernelTimeIsTheArrivalNotTheRead) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in addr;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &addr)) << strerror(errno);
    request_receive_time(receiver.get());

    SenderUPacket packet;
    TestReceipt receipt;
    receipt.packet = &packet;
    const char payload[14] = "fourteen-byte";
    const auto send = [&] {
        return sendto(sender.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    };
    // The kernel turns arrival stamping on lazily (until then it stamps at the
    // read): a warm-up datagram first, and a few attempts.
    ASSERT_EQ(send(), 14);
    ASSERT_EQ(receive_test_packet(receiver.get(), &receipt), 14);
    bool arrival_stamped = false;
    for (int attempt = 0; attempt < 3 && !arrival_stamped; ++attempt) {
        const uint64_t sent = get_usec_now();
        ASSERT_EQ(send(), 14);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(receive_test_packet(receiver.get(), &receipt), 14);
        const uint64_t read = get_usec_now();
        ASSERT_TRUE(receipt.arrival.kernel_time);
        const uint64_t arrived = get_usec(&receipt.arrival.time);
        ASSERT_GE(arrived + 1, sent);  // the conversion may lose a microsecond
        // With the 50 ms wait, a stamp at arrival lies perhaps 40 us after the send and some 50000
        // us before the read, so the comparison holds. A stamp taken at the read turns the two
        // around, and the loop tries again.
        arrival_stamped = arrived - sent < read - arrived;
    }
    EXPECT_TRUE(arrival_stamped);
}

}  // namespace

namespace {

// The batch over several receives: at most its capacity each time, every
// entry with its own octets, source, TTL and kernel time, also entries used
// before and one used for the first time; an empty datagram is length 0.
TEST(TestReceiveBatch, DrainsUpToItsCapacityAndKeepsEachEntryWhole) {
    unique_fd receiver;
    unique_fd sender;
    sockaddr_in addr;
    ASSERT_TRUE(harness::loopback_udp(&receiver, &sender, &addr)) << strerror(errno);
    request_ttl_tos(receiver.get());
    request_receive_time(receiver.get());
    set_socket_ttl(sender.get(), 57);

    // Each datagram is filled with its sent length's low octet; a longer one
    // than 1472 octets is cut.
    const auto fill = [](std::size_t length) { return static_cast<unsigned char>(length & 0xFF); };
    // An ASSERT returns from the lambda alone, so the lambda must return void, and the test body
    // goes on after a failed send.
    const auto send_all = [&](const std::vector<std::size_t> &lengths) {
        for (const std::size_t length : lengths) {
            const std::vector<unsigned char> datagram(length, fill(length));
            ASSERT_EQ(sendto(sender.get(), datagram.data(), length, 0, reinterpret_cast<sockaddr *>(&addr),
                             sizeof addr),
                      static_cast<ssize_t>(length));
        }
    };
    // The lengths each receive should yield. The four datagrams sent in round 1 exceed the
    // capacity of 3, so the one of 1472 stays queued for round 2; round 3 finds the socket empty
    // and expects 0.
    const std::vector<std::vector<std::size_t>> rounds = {{1500, 14}, {0, 41, 100}, {1472}, {}};
    TestReceiveBatch batch(3);
    send_all({1500, 14});
    sockaddr_in own = {};  // the sender's port, bound by its first send
    socklen_t own_length = sizeof own;
    ASSERT_EQ(getsockname(sender.get(), reinterpret_cast<sockaddr *>(&own), &own_length), 0);
    for (std::size_t round = 0; round < rounds.size(); round++) {
        SCOPED_TRACE("receive " + std::to_string(round));
        if (round == 1) {
            send_all({0, 41, 100, 1472});  // one more than the batch holds
        }
        const std::vector<std::size_t> &lengths = rounds[round];
        ASSERT_EQ(batch.receive(receiver.get()), static_cast<int>(lengths.size()));
        for (std::size_t i = 0; i < lengths.size(); i++) {
            const int at = static_cast<int>(i);
            const std::size_t kept = std::min<std::size_t>(lengths[i], 1472);
            EXPECT_EQ(batch.length(at), static_cast<int>(kept));
            const auto *octets = reinterpret_cast<const unsigned char *>(&batch.packet(at));
            // Each kept octet must be the fill value. Entry 0 holds 0xDC for 1500 in the first
            // round and 0xC0 for 1472 in the third, so octets left from earlier use would be
            // caught. For length 0 both sides are 0.
            EXPECT_EQ(std::count(octets, octets + kept, fill(lengths[i])), static_cast<long>(kept));
            const auto &source = reinterpret_cast<const sockaddr_in &>(batch.source(at));
            EXPECT_EQ(source.sin_family, AF_INET);
            EXPECT_EQ(source.sin_port, own.sin_port);
            EXPECT_TRUE(batch.receipt(at).arrival.kernel_time);
            EXPECT_EQ(get_ttl_tos(&batch.receipt(at)).ttl, 57);
        }
    }
}

}  // namespace
