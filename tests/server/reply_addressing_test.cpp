// Replies leave from the address a request was sent to, with the received
// DSCP (ECN not-ECT) and TTL 255: the receive-side pktinfo walk and the
// send-side control data on real loopback UDP sockets with a second local
// address, through IPv4, IPv6 and a dual-stack socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/arrival.h"
#include "common/datagram_receipt.h"
#include "common/socket_options.h"
#include "common/stamp.h"
#include "common/unique_fd.h"
#include "server/reply_control.h"
#include "server/stamp_reply.h"
#include "tests/common/address_from_text.h"
#include "tests/harness/test_network.h"

namespace {

constexpr const char *kSecondIpv6 = "fd00:5a:17::2";
constexpr uint8_t kRequestTos = 0xBB;  // DSCP 46 with ECN CE

unique_fd bound_socket(const sockaddr_storage &at, bool v6only = true) {
    unique_fd fd(socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (at.ss_family == AF_INET6) {
        const int only = v6only ? 1 : 0;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr *>(&at), address_length(at.ss_family)) != 0) {
        return unique_fd();
    }
    return fd;
}

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

class ReplyAddressing : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        static bool added = false;
        if (!added) {
            ASSERT_TRUE(harness::add_loopback_ipv6(kSecondIpv6, &error)) << error;
            added = true;
        }
    }

    // The reflector's wildcard socket (`reflector_wildcard`) answers one
    // request that `sender_at` sends to `target`: the reply must come back
    // from `target`, as built by the STAMP step, with DSCP 46 / not-ECT and
    // TTL 255, whatever source the routing would have picked.
    void round_trip(const sockaddr_storage &reflector_wildcard, bool dual_stack, const char *sender_at,
                    const char *target) {
        unique_fd reflector = bound_socket(reflector_wildcard, !dual_stack);
        ASSERT_TRUE(reflector.valid());
        request_ttl_tos(reflector.get());
        ASSERT_TRUE(request_arrival_address(reflector.get()));
        const uint16_t port = ntohs(socket_local_port(reflector.get()));

        unique_fd sender = bound_socket(address_of(sender_at, 0));
        ASSERT_TRUE(sender.valid());
        request_ttl_tos(sender.get());
        set_socket_tos(sender.get(), kRequestTos);
        set_socket_ttl(sender.get(), 64);
        StampSenderPacket request = {};
        request.seq_number = htonl(7);
        const sockaddr_storage destination = address_of(target, port);
        ASSERT_EQ(sendto(sender.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&destination),
                         address_length(destination.ss_family)),
                  static_cast<ssize_t>(sizeof request));

        // The reflector's side, as its loop will do it.
        ASSERT_TRUE(readable(reflector.get()));
        uint8_t octets[kMaxTestPacket] = {};
        sockaddr_storage source = {};
        TestReceipt receipt;
        receipt.packet = octets;
        receipt.source = reinterpret_cast<sockaddr *>(&source);
        receipt.source_length = sizeof source;
        testing::internal::CaptureStderr();
        const int received = receive_test_packet(reflector.get(), &receipt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the pktinfo messages are known
        ASSERT_EQ(received, static_cast<int>(sizeof request));
        const ArrivalAddress &arrival = receipt.arrival.destination;
        EXPECT_TRUE(arrival.unicast);
        ASSERT_TRUE(arrival.local.ss_family == AF_INET || arrival.local.ss_family == AF_INET6);
        EXPECT_TRUE(same_host(arrival.local, address_of(target, 0)));
        const TtlTos arrived = get_ttl_tos(&receipt);
        EXPECT_EQ(arrived.tos, kRequestTos);

        ASSERT_EQ(classify_stamp_request(static_cast<std::size_t>(received), receipt.message.msg_flags),
                  StampVerdict::kAnswer);
        StampReply reply;
        const std::size_t length =
            build_stamp_reply(octets, static_cast<std::size_t>(received), {0, {}, 0x8001, arrived.ttl}, &reply);
        ReplyControl control;
        build_reply_control(arrival, source, arrived.tos, &control);
        ASSERT_EQ(send_reply(reflector.get(), reply.octets, length, source, control), static_cast<ssize_t>(length))
            << strerror(errno);

        // The sender's side: from the address it sent to, with the marks.
        ASSERT_TRUE(readable(sender.get()));
        ReflectorUPacket back = {};
        sockaddr_storage from = {};
        TestReceipt answer;
        answer.packet = &back;
        answer.source = reinterpret_cast<sockaddr *>(&from);
        answer.source_length = sizeof from;
        ASSERT_EQ(receive_test_packet(sender.get(), &answer), static_cast<int>(kStampBaseLength));
        EXPECT_TRUE(same_host(from, address_of(target, 0)));
        EXPECT_EQ(ntohs(address_port(from)), port);
        const TtlTos marks = get_ttl_tos(&answer);
        EXPECT_EQ(marks.tos, kRequestTos & 0xFC);
        EXPECT_EQ(marks.ttl, 255);
        EXPECT_EQ(back.sender_ttl, 64);
        EXPECT_EQ(ntohl(back.sender_seq_number), 7u);
    }
};

TEST_F(ReplyAddressing, Ipv4AnswersFromTheSecondAddress) {
    round_trip(address_of("0.0.0.0", 0), false, "127.0.0.1", "127.0.0.2");
    round_trip(address_of("0.0.0.0", 0), false, "127.0.0.1", "127.0.0.1");
}

TEST_F(ReplyAddressing, Ipv6AnswersFromTheSecondAddress) {
    round_trip(address_of("::", 0), false, "::1", kSecondIpv6);
    round_trip(address_of("::", 0), false, kSecondIpv6, "::1");
}

TEST_F(ReplyAddressing, DualStackSocketAnswersIpv4FromTheSecondAddress) {
    round_trip(address_of("::", 0), true, "127.0.0.1", "127.0.0.2");
}

// Walks of crafted control data: broadcast and multicast destinations, both
// messages on a dual-stack socket, and cut or bogus lengths.
TEST(ArrivalAddressWalk, RecognisesNonUnicastAndSurvivesBadLengths) {
    alignas(cmsghdr) unsigned char buffer[256] = {};
    auto put = [&](std::size_t at, int level, int type, const void *value, std::size_t length) {
        cmsghdr header = {};
        header.cmsg_len = CMSG_LEN(length);
        header.cmsg_level = level;
        header.cmsg_type = type;
        std::memcpy(buffer + at, &header, sizeof header);
        std::memcpy(buffer + at + CMSG_LEN(0), value, length);
        return at + CMSG_SPACE(length);
    };
    auto walk = [&](std::size_t length) {
        return decode_arrival(buffer, length, nullptr).destination;
    };
    in_pktinfo info = {};
    inet_pton(AF_INET, "192.0.2.255", &info.ipi_addr);
    inet_pton(AF_INET, "192.0.2.1", &info.ipi_spec_dst);  // a subnet broadcast
    EXPECT_FALSE(walk(put(0, IPPROTO_IP, IP_PKTINFO, &info, sizeof info)).unicast);
    inet_pton(AF_INET, "224.0.0.1", &info.ipi_addr);
    info.ipi_spec_dst = info.ipi_addr;
    EXPECT_FALSE(walk(put(0, IPPROTO_IP, IP_PKTINFO, &info, sizeof info)).unicast);

    in6_pktinfo info6 = {};
    inet_pton(AF_INET6, "ff02::1", &info6.ipi6_addr);
    EXPECT_FALSE(walk(put(0, IPPROTO_IPV6, IPV6_PKTINFO, &info6, sizeof info6)).unicast);

    // Dual stack: IPV6_PKTINFO with the mapped destination, then IP_PKTINFO.
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &info6.ipi6_addr);
    inet_pton(AF_INET, "192.0.2.1", &info.ipi_addr);
    info.ipi_spec_dst = info.ipi_addr;
    std::size_t end = put(0, IPPROTO_IPV6, IPV6_PKTINFO, &info6, sizeof info6);
    end = put(end, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    const ArrivalAddress both = walk(end);
    EXPECT_TRUE(both.unicast);
    EXPECT_EQ(both.local.ss_family, AF_INET);
    EXPECT_TRUE(same_host(both.local, address_of("192.0.2.1", 0)));

    EXPECT_EQ(walk(end - 1).local.ss_family, AF_INET);  // the second message cut: the first one still counts
    cmsghdr bogus = {};
    bogus.cmsg_len = 0;
    std::memcpy(buffer, &bogus, sizeof bogus);
    EXPECT_EQ(walk(sizeof buffer).local.ss_family, AF_UNSPEC);
    bogus.cmsg_len = ~std::size_t{0};
    std::memcpy(buffer, &bogus, sizeof bogus);
    EXPECT_EQ(walk(sizeof buffer).local.ss_family, AF_UNSPEC);
}

}  // namespace
