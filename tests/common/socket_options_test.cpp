/*
 * Applies the socket helpers to real UDP sockets and reads the options back from the kernel. The
 * helpers report trouble on stderr, so each test captures that stream around the calls: empty
 * output means success, and a closed descriptor must produce one exact line per refused request.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_options.h"
#include "common/unique_fd.h"

namespace {

// Starts at -1, which no caller expects, so a failed getsockopt cannot pass for a correct value.
int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

TEST(SocketOptions, Ipv4SocketGetsTimeoutTtlAndTos) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.valid());
    testing::internal::CaptureStderr();
    set_socket_option(fd.get(), 255);
    set_socket_tos(fd.get(), 0xB8);
    request_ttl_tos(fd.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    timeval timeout = {};
    socklen_t len = sizeof timeout;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &len), 0);
    // The two seconds are fixed inside set_socket_option; the caller passes only the TTL.
    EXPECT_EQ(timeout.tv_sec, 2);
    EXPECT_EQ(timeout.tv_usec, 0);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TTL), 255);
    // 0xB8 is DSCP 46 shifted left by two, 46 * 4 = 184, with the ECN bits zero.
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TOS), 0xB8);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_RECVTTL), 1);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_RECVTOS), 1);
}

TEST(SocketOptions, Ipv6SocketAlsoGetsHopLimitAndTrafficClass) {
    unique_fd fd(socket(AF_INET6, SOCK_DGRAM, 0));
    if (!fd.valid()) {
        // A host without IPv6 skips the test instead of failing it.
        GTEST_SKIP() << "no IPv6 here";
    }
    testing::internal::CaptureStderr();
    set_socket_option(fd.get(), 255);
    set_socket_tos(fd.get(), 0xB8);
    request_ttl_tos(fd.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 255);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_TCLASS), 0xB8);
    // The IPv4 TTL is set on the IPv6 socket too, since such a socket can also carry IPv4-mapped
    // traffic.
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TTL), 255);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
}

TEST(SocketOptions, InvalidSocketReportsEachRefusalAndReturns) {
    int closed = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(closed, 0);
    // Nothing may open a descriptor between here and the last call, or the number could be reused
    // and the calls would succeed.
    close(closed);
    testing::internal::CaptureStderr();
    // This call accounts for the first two lines expected below, so a refused timeout must not
    // stop it from trying the TTL.
    set_socket_option(closed, 255);
    set_socket_tos(closed, 0);
    request_ttl_tos(closed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[PROBLEM] Cannot set the timeout value for reception.\n"
              "[PROBLEM] Cannot set the TTL value for emission.\n"
              "[PROBLEM] Cannot set the TOS value for emission.\n"
              "[PROBLEM] Cannot ask for the TTL and TOS of received packets.\n");
}

TEST(SocketOptions, ZeroTosIsAccepted) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    testing::internal::CaptureStderr();
    set_socket_tos(fd.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A new socket already has TOS 0, so the empty stderr above is what shows that setting zero
    // was not refused.
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TOS), 0);
}

}  // namespace
