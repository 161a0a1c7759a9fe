// The UDP test socket of a TWAMP or STAMP sender: bound to a port of a
// range or of the kernel's choice, sending with TTL 255 and the session's
// TOS, delivering each datagram's TTL, TOS and kernel receive time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/unique_fd.h"

struct TestSocketRequest {
    int family = 0;                       // AF_INET or AF_INET6
    uint8_t tos = 0;                      // TOS octet (traffic class) of the packets it sends
    std::optional<uint16_t> first_port;   // bind a random port from here to here + 999; none: the kernel's choice
    bool nonblocking = false;
    std::optional<sockaddr_storage> source;  // the local address, of `family` (its port is ignored); none: every address
    int receive_timeout_sec = 0;          // a blocking receive's timeout; 0: none
};

enum class TestSocketFailure { kNone, kSocket, kBind };

struct TestSocket {
    unique_fd fd;
    uint16_t port = 0;  // the local port it is bound to, read back, host order
    TestSocketFailure failure = TestSocketFailure::kNone;
    int error = 0;      // errno of the failed socket() or of the last failed bind
    // The "[PROBLEM] ..." texts of the options the socket refused
    // (common/socket_options.h), for the caller to report.
    std::array<const char *, 5> problems = {};
    std::size_t problem_count = 0;
};

// Opens and configures the socket. With first_port it makes at most 100
// attempts, each on a fresh random port of the range (the range wraps past
// 65535 to 0, where the kernel then chooses). A refused socket option is
// noted in `problems` and the socket is used anyway; nothing is printed.
TestSocket open_test_socket(const TestSocketRequest &request);
