/*
 * Checks the socket option setters against the kernel: the tests call them on fresh UDP sockets,
 * then read the options back with getsockopt, so a setter that only returns true does not pass.
 * The refusal test instead hands them a descriptor that is no socket and looks at the result and
 * errno. Stderr is captured around the calls where silence is part of the contract.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include "common/socket_options.h"
#include "common/unique_fd.h"

namespace {

// The value starts at -1, which no test here expects, so a failed read cannot pass for a real
// setting.
int int_option(int fd, int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

// Zero means no timeout, so the fields start at -1 to tell a failed read from an unset timeout.
timeval receive_timeout(int fd) {
    timeval timeout = {-1, -1};
    socklen_t len = sizeof timeout;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &len), 0);
    return timeout;
}

// The TTL setter sets the TTL only: the receive timeout is its own call.
TEST(SocketOptions, Ipv4SocketGetsTtlTosAndATimeoutOnlyWhenAsked) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.valid());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(set_socket_ttl(fd.get(), 255));
    EXPECT_TRUE(set_socket_tos(fd.get(), 0xB8));
    EXPECT_TRUE(request_ttl_tos(fd.get()));
    // Must run before the timeout is set below, since it shows that the three calls above left it
    // at zero.
    EXPECT_EQ(receive_timeout(fd.get()).tv_sec, 0);
    EXPECT_TRUE(set_receive_timeout(fd.get(), 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const timeval timeout = receive_timeout(fd.get());
    EXPECT_EQ(timeout.tv_sec, 2);
    EXPECT_EQ(timeout.tv_usec, 0);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TTL), 255);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TOS), 0xB8);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_RECVTTL), 1);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_RECVTOS), 1);
}

TEST(SocketOptions, Ipv6SocketAlsoGetsHopLimitAndTrafficClass) {
    unique_fd fd(socket(AF_INET6, SOCK_DGRAM, 0));
    if (!fd.valid()) {
        GTEST_SKIP() << "no IPv6 here";
    }
    EXPECT_TRUE(set_socket_ttl(fd.get(), 255));
    EXPECT_TRUE(set_socket_tos(fd.get(), 0xB8));
    EXPECT_TRUE(request_ttl_tos(fd.get()));
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 255);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_TCLASS), 0xB8);
    // A dual-stack IPv6 socket sends to IPv4-mapped addresses with the IPv4 TTL, so both levels
    // must hold 255.
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TTL), 255);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
}

// A refusal comes back to the caller with its errno; nothing is printed
// (each program reports it in its own form).
TEST(SocketOptions, RefusalsReturnTheirErrorAndPrintNothing) {
    // An open descriptor that is not a socket gives ENOTSOCK; a closed one would give EBADF.
    unique_fd not_a_socket(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(not_a_socket.valid());
    const struct {
        const char *name;
        bool (*set)(int);
    } setters[] = {
        {"timeout", [](int fd) { return set_receive_timeout(fd, 2); }},
        {"ttl", [](int fd) { return set_socket_ttl(fd, 255); }},
        {"tos", [](int fd) { return set_socket_tos(fd, 0); }},
        {"ttl and tos control data", [](int fd) { return request_ttl_tos(fd); }},
        {"receive time", [](int fd) { return request_receive_time(fd); }},
    };
    testing::internal::CaptureStderr();
    for (const auto &setter : setters) {
        SCOPED_TRACE(setter.name);
        // Cleared for each row, or the ENOTSOCK left by the previous setter would satisfy the
        // check below.
        errno = 0;
        EXPECT_FALSE(setter.set(not_a_socket.get()));
        EXPECT_EQ(errno, ENOTSOCK);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Zero is a valid TOS, not a failure or a missing value, so the setter must return true for it.
TEST(SocketOptions, ZeroTosIsAccepted) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_TRUE(set_socket_tos(fd.get(), 0));
    EXPECT_EQ(int_option(fd.get(), IPPROTO_IP, IP_TOS), 0);
}

}  // namespace
