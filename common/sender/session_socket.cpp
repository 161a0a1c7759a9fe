#include "common/sender/session_socket.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "common/address.h"
#include "common/socket_options.h"

namespace {

constexpr int kBindAttempts = 100;
constexpr uint32_t kPortRange = 1000;
constexpr uint8_t kTestTtl = 255;

// A random offset into the test-port range, from the kernel's generator:
// two senders started in the same second must not draw the same ports, as
// they did with a generator seeded from the time.
uint32_t port_draw() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint32_t>(rand());  // no kernel generator: the C library's, seeded at start
    }
    return value;
}

// On the request's source address where it has one, else on every address.
bool bind_port(int fd, const TestSocketRequest &request, uint16_t port) {
    sockaddr_storage local = request.source ? *request.source : wildcard_address(request.family, 0);
    set_address_port(&local, htons(port));
    return bind(fd, reinterpret_cast<const sockaddr *>(&local), address_length(request.family)) == 0;
}

}  // namespace

TestSocket open_test_socket(const TestSocketRequest &request) {
    TestSocket opened;
    const int type = SOCK_DGRAM | SOCK_CLOEXEC | (request.nonblocking ? SOCK_NONBLOCK : 0);
    opened.fd.reset(socket(request.family, type, 0));
    if (!opened.fd.valid()) {
        opened.failure = TestSocketFailure::kSocket;
        opened.error = errno;
        return opened;
    }
    bool bound = false;
    if (request.first_port) {
        for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
            const auto port = static_cast<uint16_t>(*request.first_port + port_draw() % kPortRange);
            bound = bind_port(opened.fd.get(), request, port);
        }
    } else {
        bound = bind_port(opened.fd.get(), request, 0);
    }
    if (!bound) {
        opened.failure = TestSocketFailure::kBind;
        opened.error = errno;
        opened.fd.reset();
        return opened;
    }
    // A draw that wrapped past 65535 to 0 binds a port the kernel chose; the
    // port read back is the one announced and printed.
    opened.port = ntohs(socket_local_port(opened.fd.get()));
    const int fd = opened.fd.get();
    const auto note = [&opened](bool taken, const char *problem) {
        if (!taken && opened.problem_count < opened.problems.size()) {
            opened.problems[opened.problem_count++] = problem;
        }
    };
    if (request.receive_timeout_sec > 0) {
        note(set_receive_timeout(fd, request.receive_timeout_sec), kReceiveTimeoutProblem);
    }
    note(set_socket_ttl(fd, kTestTtl), kTtlProblem);
    note(request_ttl_tos(fd), kTtlTosControlProblem);
    note(request_receive_time(fd), kReceiveTimeProblem);
    note(set_socket_tos(fd, request.tos), kTosProblem);
    return opened;
}
