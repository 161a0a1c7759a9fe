// A fresh server state in a private network namespace, with one control
// connection (a socketpair) placed into slot 0 and clocks the test controls:
// a wall clock and a steady clock that move apart whenever a test steps one.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <string>

#include "common/unique_fd.h"
#include "server/client_table.h"
#include "server/event_loop.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/slot.h"
#include "tests/harness/test_network.h"

inline sockaddr_storage loopback_peer(const char *address = "127.0.0.1") {
    sockaddr_storage peer = {};
    auto *a4 = reinterpret_cast<sockaddr_in *>(&peer);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(40000);
    inet_pton(AF_INET, address, &a4->sin_addr);
    return peer;
}

// Standard error with the SIDs of the session lines (random) written as "*".
inline std::string sids_blanked(const std::string &text) {
    static const std::regex sid("SID: 0x[0-9A-F]+\\.[0-9A-F]+\\.[0-9A-F]+\\.[0-9A-F]+");
    return std::regex_replace(text, sid, "SID: *");
}

// The line that names session j before its loss lines.
inline std::string session_line(int j, const std::string &sender, const char *sid = "*", int mode = 1) {
    return "Session: " + std::to_string(j) + ", Sender: " + sender + ", SID: " + sid + ", Mode: " +
           std::to_string(mode) + "\n";
}

class ServerFixture : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        reset_settings();
        state = std::make_unique<ServerState>();
        state->StartTime = {htonl(3900000000u), htonl(12345u)};
        state->clock.wall = [this] { return wall_now; };
        state->clock.steady = [this] { return now; };
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_end.reset(fds[1]);
        place_connection(*state, 0, unique_fd(fds[0]), loopback_peer(), kConnected);
    }

    void TearDown() override {
        for (Slot &c : state->clients) {
            if (c.status != kOffline) {
                cleanup_client(*state, &c);
            }
        }
    }

    Slot &slot() { return state->clients[0]; }

    // One pass that waits at most 200 ms.
    void pass() {
        ASSERT_EQ(run_pass(*state, 200000), 0);
    }

    std::unique_ptr<ServerState> state;
    unique_fd peer_end;
    SteadyUsec now = 86400ull * 1000000u;       // steady: a day since boot
    struct timeval wall_now = {1700000000, 0};  // wall: 2023
};
