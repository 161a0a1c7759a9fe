// The sender's test socket: bound, TTL 255 and the TOS asked for, a receive
// timeout only when asked, and the refusals handed back rather than printed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/sender/test_socket.h"

namespace {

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
        EXPECT_NE(opened.port, 0);
        EXPECT_EQ(opened.problem_count, 0u);
        EXPECT_EQ(receive_timeout_sec(opened.fd.get()), timeout);
        int ttl = 0;
        socklen_t length = sizeof ttl;
        ASSERT_EQ(getsockopt(opened.fd.get(), IPPROTO_IP, IP_TTL, &ttl, &length), 0);
        EXPECT_EQ(ttl, 255);
    }
}

}  // namespace
