// The UDP test socket of a TWAMP or STAMP sender: bound to a port of a
// range or of the kernel's choice, sending with TTL 255 and the session's
// TOS, delivering each datagram's TTL, TOS and kernel receive time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "common/unique_fd.h"

struct TestSocketRequest {
    int family = 0;                       // AF_INET or AF_INET6
    uint8_t tos = 0;                      // TOS octet (traffic class) of the packets it sends
    std::optional<uint16_t> first_port;   // bind a random port from here to here + 999; none: the kernel's choice
    bool nonblocking = false;
    std::optional<sockaddr_storage> source;  // the local address, of `family` (its port is ignored); none: every address
};

enum class TestSocketFailure { kNone, kSocket, kBind };

struct TestSocket {
    unique_fd fd;
    uint16_t port = 0;  // the local port it is bound to, read back, host order
    TestSocketFailure failure = TestSocketFailure::kNone;
    int error = 0;      // errno of the failed socket() or of the last failed bind
};

// Opens and configures the socket. With first_port it makes at most 100
// attempts, each on a fresh random port of the range (the range wraps past
// 65535 to 0, where the kernel then chooses). A refused socket option is
// reported and the socket is used anyway.
TestSocket open_test_socket(const TestSocketRequest &request);
