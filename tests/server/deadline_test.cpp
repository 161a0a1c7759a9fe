// Time-driven steps with clocks the test controls: the stop Timeout,
// SERVWAIT, REFWAIT, the accept pause, and the wait that ends in time for
// them. Deadlines follow the steady clock; wall-clock steps move none.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "server/deadlines.h"
#include "server/slot.h"
#include "tests/server/control_peer.h"
#include "tests/server/server_fixture.h"

namespace {

constexpr uint64_t kSec = 1000000;

class Deadlines : public ServerFixture {
protected:
    // Puts an open (unwatched) UDP socket into session j of slot 0.
    void add_session(int j, uint32_t timeout_seconds, uint32_t timeout_fraction = 0) {
        uint16_t port = 0;
        unique_fd fd = peer::udp_socket(AF_INET, "127.0.0.1", &port);
        ASSERT_TRUE(fd.valid());
        TestSession &s = slot().sessions[j];
        s = TestSession{};
        s.socket = std::move(fd);
        s.req.Timeout.integer = htonl(timeout_seconds);
        s.req.Timeout.fractional = htonl(timeout_fraction);
        s.reflector.last_packet_time = now;
        slot().sess_no = j + 1;
        state->used_sockets += 1;
    }

    void advance(uint64_t usec) {
        now += usec;
    }

    std::optional<uint64_t> wait() { return usec_to_nearest_deadline(*state, now); }

    // One pass that does not wait for the descriptors.
    void quick_pass() {
        testing::internal::CaptureStderr();
        ASSERT_EQ(run_pass(*state, 0), 0);
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(Deadlines, NoDeadlineMeansNoTimeLimit) {
    TearDown();  // no slot in use at all
    EXPECT_FALSE(wait().has_value());
}

// Each rule just before and just after its deadline, through the real pass:
// a wall-clock step of an hour either way ends nothing, and the steady clock
// reaching the deadline ends what the rule ends.
TEST_F(Deadlines, EachRuleFollowsTheSteadyClockOnly) {
    struct Rule {
        const char *name;
        std::function<void()> arm;
        uint64_t deadline_usec;  // after arming
        std::function<bool()> ended;
    };
    unique_fd listener;
    const Rule rules[] = {
        {"SERVWAIT", []  {}, 900 * kSec + 1, [this] { return slot().status == kOffline; }},
        {"REFWAIT",
         [this] {
             slot().status = kTesting;
             add_session(0, 10);
         },
         900 * kSec + 1, [this] { return !slot().sessions[0].open(); }},
        {"stop + Timeout",
         [this] {
             slot().status = kTesting;
             add_session(0, 2, 0x40000000u);  // 2.25 s
             slot().shutdown_time = now;
         },
         2 * kSec + kSec / 4 + 1, [this] { return !slot().sessions[0].open(); }},
        {"accept pause",
         [this, &listener] {
             listener.reset(socket(AF_INET, SOCK_STREAM, 0));
             ASSERT_EQ(listen(listener.get(), 1), 0);
             state->listenfd = listener.get();
             pause_accepting(*state, now);
         },
         kSec, [this] { return !state->accept_paused; }},
    };
    for (const Rule &rule : rules) {
        SCOPED_TRACE(rule.name);
        TearDown();
        SetUp();
        rule.arm();
        const SteadyUsec armed = now;
        EXPECT_EQ(wait(), rule.deadline_usec);
        for (const int64_t step : {3600, -3600, -3600}) {
            wall_now.tv_sec += step;
            quick_pass();
            EXPECT_FALSE(rule.ended()) << "wall step " << step;
            EXPECT_EQ(wait(), rule.deadline_usec);
        }
        advance(rule.deadline_usec - 1);
        quick_pass();
        EXPECT_FALSE(rule.ended()) << "just before";
        EXPECT_EQ(wait(), 1u);
        now = armed;
        advance(rule.deadline_usec);
        quick_pass();
        EXPECT_TRUE(rule.ended()) << "at the deadline";
        state->listenfd = -1;
    }
}

TEST_F(Deadlines, EarliestOfStopTimeoutsRefwaitAndServwait) {
    // A connected slot: SERVWAIT from its last arrival.
    EXPECT_EQ(wait(), 900 * kSec + 1);
    advance(100 * kSec);
    EXPECT_EQ(wait(), 800 * kSec + 1);

    // Testing, not stopped: REFWAIT from StartSessions / the last packet.
    slot().status = kTesting;
    add_session(0, 10);
    add_session(1, 3, 0x80000000u);  // 3.5 s
    EXPECT_EQ(wait(), 900 * kSec + 1);

    // Stopped: the earliest stop time + Timeout, which the wait just passes.
    slot().shutdown_time = now;
    EXPECT_EQ(wait(), 3 * kSec + kSec / 2 + 1);
    advance(3 * kSec);
    EXPECT_EQ(wait(), kSec / 2 + 1);
    advance(kSec);
    EXPECT_EQ(wait(), 0u);  // overdue: the next pass must not block
}

TEST_F(Deadlines, StoppedSessionsEndOnlyAfterTheirTimeout) {
    slot().status = kTesting;
    add_session(0, 10);
    add_session(1, 2);
    slot().shutdown_time = now;
    const int sockets = state->used_sockets;

    struct Step {
        uint64_t at_usec;  // after the stop
        bool open0;
        bool open1;
        ClientStatus status;
    };
    const Step steps[] = {
        {2 * kSec, true, true, kTesting},       // exactly at the Timeout: still open
        {2 * kSec + 1, true, false, kTesting},  // just past it
        {10 * kSec, true, false, kTesting},
        {10 * kSec + 1, false, false, kConfigured},
    };
    const SteadyUsec stop = now;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.at_usec));
        now = stop;
        advance(step.at_usec);
        testing::internal::CaptureStderr();
        sweep_client(*state, &slot(), now);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(slot().sessions[0].open(), step.open0);
        EXPECT_EQ(slot().sessions[1].open(), step.open1);
        EXPECT_EQ(slot().status, step.status);
    }
    EXPECT_EQ(state->used_sockets, sockets - 2);
    EXPECT_EQ(slot().sess_no, 0);
    EXPECT_EQ(slot().shutdown_time, 0u);
}

TEST_F(Deadlines, RefwaitEndsSilentSessionsWithTheirLossLine) {
    slot().status = kTesting;
    add_session(0, 10);
    add_session(1, 10);
    advance(500 * kSec);
    slot().sessions[1].reflector.last_packet_time = now;  // a packet from the peer
    advance(400 * kSec + 1);
    testing::internal::CaptureStderr();
    sweep_client(*state, &slot(), now);
    const char *zero_sid = "0x0000.0000.0000.0000";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), session_line(0, "[127.0.0.1]:0", zero_sid) +
                                                          "Session: 0, FW Lost packets: 0/0, no test packet received\n");
    EXPECT_EQ(slot().status, kTesting);
    advance(500 * kSec);
    testing::internal::CaptureStderr();
    sweep_client(*state, &slot(), now);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), session_line(1, "[127.0.0.1]:0", zero_sid) +
                                                          "Session: 1, FW Lost packets: 0/0, no test packet received\n");
    EXPECT_EQ(slot().status, kConfigured);
    // Back in the configured state, SERVWAIT counts from now.
    EXPECT_EQ(wait(), 900 * kSec + 1);
}

TEST_F(Deadlines, ServwaitCountsFromTheLastArrivalEvenOfAPartialMessage) {
    advance(899 * kSec);
    const SetUpResponse resp = peer::set_up_response(kModeUnauthenticated);
    ASSERT_TRUE(peer::send_all(peer_end.get(), &resp, 10));  // half a message
    pass();
    advance(2 * kSec);
    sweep_client(*state, &slot(), now);
    EXPECT_EQ(slot().status, kConnected);

    advance(899 * kSec);
    testing::internal::CaptureStderr();
    sweep_client(*state, &slot(), now);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot().status, kOffline);
    EXPECT_NE(err.find("[127.0.0.1] "), std::string::npos);
    EXPECT_EQ(state->used_sockets, 0);
    EXPECT_TRUE(peer::closed_by_peer(peer_end.get(), std::chrono::milliseconds(1000)));
}

// The pass's wait ends by itself when a deadline is due: no descriptor is
// readable, and the longest wait allowed is far longer than the pass takes.
TEST_F(Deadlines, PassEndsInTimeForAnOverdueDeadline) {
    slot().status = kTesting;
    add_session(0, 1);
    slot().shutdown_time = now;
    advance(kSec + 1);
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    ASSERT_EQ(run_pass(*state, 60 * kSec), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(slot().status, kConfigured);
}

}  // namespace
