// Hostile control peers against the real server, while the real client
// measures: the server never exits or blocks, the client completes whenever a
// slot is free, and once the peers are gone the server holds the descriptors
// it held after start-up.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/harness/text.h"
#include "tests/server/control_peer.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kClientArgs = {"-s", "127.0.0.1", "-n", "2", "-m", "5"};

// Closes with a reset rather than an orderly end.
void reset(unique_fd *fd) {
    linger hard = {1, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd->reset();
}

class HostilePeers : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        ASSERT_TRUE(server.start(SERVER_BINARY, {}, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10s)) << server.err();
        startup_fds = server.count_fds();
        ASSERT_GT(startup_fds, 0);
    }

    // A full client run; true when both sessions measured without loss.
    bool client_measures() {
        const harness::Finished run = harness::run_to_exit(CLIENT_BINARY, kClientArgs, {}, 60s);
        last_client = run.out + run.err;
        return run.exited && run.status == 0 &&
               harness::count_of(run.out, "RT Lost packets: 0/5,  RT Loss Ratio: 0.00%\n") == 2;
    }

    void expect_startup_descriptors() {
        EXPECT_TRUE(harness::wait_until([&] { return server.count_fds() == startup_fds; }, 10s))
            << "after start-up " << startup_fds << ", now " << server.count_fds();
    }

    harness::ProgramRun server;
    int startup_fds = 0;
    std::string last_client;
};

TEST_F(HostilePeers, ClientMeasuresWhileNinePeersMisbehave) {
    std::vector<unique_fd> holders;
    // Half a SetUpResponse, then silence.
    for (int i = 0; i < 2; ++i) {
        unique_fd fd = peer::connect_control();
        ServerGreeting greeting;
        ASSERT_TRUE(peer::read_exact(fd.get(), &greeting, sizeof greeting));
        const SetUpResponse response = peer::set_up_response(kModeUnauthenticated);
        ASSERT_TRUE(peer::send_all(fd.get(), &response, sizeof response / 2));
        holders.push_back(std::move(fd));
    }
    // Garbage and unknown commands after the handshake, one of them larger
    // than the server's buffer.
    const std::vector<std::vector<uint8_t>> garbage = {
        std::vector<uint8_t>(300, 0x07),
        std::vector<uint8_t>(5000, 0x05),
        {kExperimentation, 1, 2, 3},
        {kForbidden},
    };
    for (const auto &octets : garbage) {
        unique_fd fd = peer::connect_control();
        ASSERT_TRUE(peer::handshake(fd.get(), kModeUnauthenticated));
        ASSERT_TRUE(peer::send_all(fd.get(), octets.data(), octets.size()));
        holders.push_back(std::move(fd));
    }
    // Commands after StopSessions with no session, and a flood of requests
    // from a peer that never reads its answers.
    {
        unique_fd fd = peer::connect_control();
        ASSERT_TRUE(peer::handshake(fd.get(), kModeUnauthenticated));
        // One write: the server closes the connection at the first
        // (it names 3 sessions, none is in progress, RFC 5357 section 3.8).
        const StopSessions stop = peer::stop_sessions(3);
        std::vector<StopSessions> stops(20, stop);
        ASSERT_TRUE(peer::send_all(fd.get(), stops.data(), stops.size() * sizeof stop));
        holders.push_back(std::move(fd));
    }
    unique_fd flooder = peer::connect_control();
    ASSERT_TRUE(peer::handshake(flooder.get(), kModeUnauthenticated));
    const int receive_buffer = 4096;
    setsockopt(flooder.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const RequestSession req = peer::request_session(40000, 0);
    for (int i = 0; i < 2000; ++i) {
        if (send(flooder.get(), &req, sizeof req, MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) {
            break;
        }
    }
    // Peers that come and go at every step of the handshake.
    for (int step = 0; step < 3; ++step) {
        unique_fd fd = peer::connect_control();
        ServerGreeting greeting;
        if (step == 1) {
            ASSERT_TRUE(peer::read_exact(fd.get(), &greeting, sizeof greeting));
        } else if (step == 2) {
            ASSERT_TRUE(peer::handshake(fd.get(), kModeUnauthenticated));
        }
        reset(&fd);
        unique_fd closer = peer::connect_control();
        closer.reset();
    }

    EXPECT_TRUE(client_measures()) << last_client << server.err();
    EXPECT_TRUE(server.running()) << server.err();

    holders.clear();
    flooder.reset();
    expect_startup_descriptors();
    EXPECT_TRUE(client_measures()) << last_client << server.err();
}

TEST_F(HostilePeers, TenSilentPeersHoldEverySlotUntilOneLeaves) {
    std::vector<unique_fd> holders;
    for (int i = 0; i < 10; ++i) {
        unique_fd fd = peer::connect_control();
        ServerGreeting greeting;
        ASSERT_TRUE(peer::read_exact(fd.get(), &greeting, sizeof greeting));
        holders.push_back(std::move(fd));
    }
    // The eleventh, the client, gets a greeting offering no mode, and says what it means.
    const harness::Finished refused = harness::run_to_exit(CLIENT_BINARY, kClientArgs, {}, 30s);
    EXPECT_TRUE(refused.exited);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "The server does not support any usable Mode: its greeting offers no mode, so it is at "
                           "its connection limit or refuses this client\n");

    holders.pop_back();
    EXPECT_TRUE(harness::wait_until([&] { return server.count_fds() == startup_fds + 9; }, 10s));
    EXPECT_TRUE(client_measures()) << last_client << server.err();

    holders.clear();
    expect_startup_descriptors();
    EXPECT_TRUE(server.running()) << server.err();
}

}  // namespace
