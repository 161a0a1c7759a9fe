// Test hosts: each is reachable from the test's namespace at its address,
// and a delayed link delays the round trip by twice its delay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/unique_fd.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_hosts.h"
#include "tests/harness/test_network.h"

namespace {

using namespace std::chrono_literals;

// The time a TCP connect to host:port takes (a round trip), or -1.
double connect_seconds(const std::string &host, uint16_t port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const auto start = std::chrono::steady_clock::now();
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TestHosts, ADelayedLinkDelaysTheRoundTripInProportion) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::TestHosts hosts;
    ASSERT_TRUE(hosts.add(5, &error)) << error;
    ASSERT_TRUE(hosts.add(20, &error)) << error;
    // A listener in each host: the server binary's control port.
    harness::ProgramRun servers[2];
    for (std::size_t i = 0; i < 2; ++i) {
        harness::RunOptions options;
        options.netns_fd = hosts.netns(i);
        ASSERT_TRUE(servers[i].start(harness::staged_binary(SERVER_BINARY), {}, options, &error)) << error;
    }
    double best[2] = {1e9, 1e9};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(harness::wait_until([&] { return connect_seconds(hosts.address(i), 862) > 0; }, 10000ms))
            << servers[i].err();
        for (int k = 0; k < 5; ++k) {
            best[i] = std::min(best[i], connect_seconds(hosts.address(i), 862));
        }
    }
    // 2 x 5 ms against 2 x 20 ms: about four times as long.
    EXPECT_GT(best[1] / best[0], 2.5) << best[0] << " " << best[1];
    EXPECT_LT(best[1] / best[0], 6.0) << best[0] << " " << best[1];
}

}  // namespace
