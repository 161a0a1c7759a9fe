// The sender's test socket: the port it binds (a random one of the range,
// past 65535 wrapped to the kernel's choice, or the kernel's), whether it
// blocks, and a socket the system will not make.
#include "common/sender/session_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace {

TEST(TestSocket, PortsFromTheRangeOrTheKernel) {
    const struct {
        const char *name;
        std::optional<uint16_t> first_port;
        bool nonblocking;
        uint32_t low;   // the port bound lies in [low, low + span)
        uint32_t span;
    } rows[] = {
        {"a range", 40000, false, 40000, 1000},
        // 65535, or past it 0 (where the kernel chooses) to 998: never port 0.
        {"a range that wraps", 65535, false, 1, 65535},
        {"the kernel's choice", std::nullopt, true, 1, 65535},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (int attempt = 0; attempt < 5; ++attempt) {
            testing::internal::CaptureStderr();
            const TestSocket opened = open_test_socket({AF_INET, 0xB8, row.first_port, row.nonblocking, std::nullopt});
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_TRUE(opened.fd.valid()) << opened.error;
            EXPECT_EQ(opened.failure, TestSocketFailure::kNone);
            EXPECT_GE(opened.port, row.low);
            EXPECT_LT(opened.port, row.low + row.span);
            EXPECT_EQ((fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK) != 0, row.nonblocking);
        }
    }
}

TEST(TestSocket, ASocketTheSystemRefusesSaysSo) {
    const TestSocket opened = open_test_socket({-1, 0, std::nullopt, false, std::nullopt});
    EXPECT_FALSE(opened.fd.valid());
    EXPECT_EQ(opened.failure, TestSocketFailure::kSocket);
    EXPECT_EQ(opened.error, EAFNOSUPPORT);
}

// TTL 255, a receive timeout only when asked, and the refusals handed back
// rather than printed.
int receive_timeout_sec(int fd) {
    timeval timeout = {-1, -1};
    socklen_t length = sizeof timeout;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    return static_cast<int>(timeout.tv_sec);
}

TEST(TestSocket, OptionsAndTheReceiveTimeoutWhenAsked) {
    for (const int timeout : {0, 2}) {
        SCOPED_TRACE(timeout);
        TestSocketRequest request;
        request.family = AF_INET;
        request.tos = 0xB8;
        request.receive_timeout_sec = timeout;
        testing::internal::CaptureStderr();
        const TestSocket opened = open_test_socket(request);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(opened.fd.valid());
        EXPECT_EQ(opened.problem_count, 0u);
        EXPECT_EQ(receive_timeout_sec(opened.fd.get()), timeout);
        int ttl = 0;
        socklen_t length = sizeof ttl;
        ASSERT_EQ(getsockopt(opened.fd.get(), IPPROTO_IP, IP_TTL, &ttl, &length), 0);
        EXPECT_EQ(ttl, 255);
    }
}

}  // namespace
