// /probe bursts: the schedule that makes a burst end by its deadline, and
// bursts run on the loop for a request from another thread, against the
// real server (TWAMP and STAMP), against a reflector that never answers, and
// to a closed port, whose ICMP error ends the burst.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "prober/background_worker.h"
#include "prober/core_context.h"
#include "prober/event_loop.h"
#include "prober/loop_inbox.h"
#include "prober/probe_runner.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

TEST(BurstSchedule, CutsTheCountAndTheWaitSoThatTheBurstEndsInTime) {
    const struct {
        unsigned count;
        std::chrono::milliseconds interval, timeout, available;
        unsigned expected_count;
        std::chrono::milliseconds expected_timeout;
    } cases[] = {
        {10, 100ms, 2000ms, 9500ms, 10, 2000ms},  // room for all: nothing cut
        {10, 100ms, 2000ms, 3500ms, 10, 2000ms},  // last send at 900 ms, decided by 2900 ms
        {10, 100ms, 2000ms, 1500ms, 10, 600ms},   // the wait is cut to what is left after 900 ms
        {10, 100ms, 2000ms, 450ms, 5, 50ms},      // only five can leave before 450 ms
        {10, 100ms, 2000ms, 0ms, 1, 0ms},         // no time at all: one packet, a minimal wait
        {3, 0ms, 2000ms, 1000ms, 3, 1000ms},      // no interval: all at once
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.interval.count()) + " ms within " +
                     std::to_string(c.available.count()) + " ms");
        const BurstSchedule s = burst_schedule(c.count, c.interval, c.timeout, c.available);
        EXPECT_EQ(s.count, c.expected_count);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout), c.expected_timeout);
        EXPECT_GT(s.timeout.count(), 0);
        if (c.available.count() > 0) {
            EXPECT_LE(c.interval * (s.count - 1) + s.timeout, c.available);
        }
    }
}

// A UDP socket bound to `port` on the loopback address.
unique_fd udp_socket_on(uint16_t port) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        return unique_fd();
    }
    return fd;
}

class ProbeBurst : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                                 {"--stamp", "--stamp-port", "8620", "--allow", "127.0.0.0/8"}, {}, &error))
            << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    }

    // Runs `request` from another thread, as the HTTP server does, while
    // the loop runs here.
    BurstResult probe(const ProbeRequest &request, ModuleLookup modules) {
        EventLoop loop;
        LoopInbox inbox(loop);
        BackgroundWorker worker(inbox, 1);
        CoreContext context{loop, worker};
        ProbeRunner runner(context, inbox, std::move(modules));
        auto result = std::async(std::launch::async, [&] { return runner.run(request); });
        const auto limit = Clock::now() + 20s;
        while (result.wait_for(0s) != std::future_status::ready && Clock::now() < limit) {
            EXPECT_TRUE(loop.run_once(20ms));
        }
        EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
        BurstResult r = result.get();
        loop.run_once(0ms);  // the finished burst goes
        EXPECT_EQ(runner.running(), 0u);
        return r;
    }

    static ModuleLookup module(Protocol kind, uint16_t port, unsigned count, std::chrono::milliseconds interval) {
        return [=](const std::string &name, const std::string &host, uint16_t) -> std::optional<BurstPlan> {
            if (name != "m") {
                return std::nullopt;
            }
            BurstPlan plan;
            plan.packets.host = host;
            plan.packets.protocol = kind;
            plan.packets.port = port;
            plan.packets.interval = interval;
            plan.packets.timeout = 1s;
            plan.packets.packet_length = kind == Protocol::kStamp ? 44 : 100;
            plan.count = count;
            return plan;
        };
    }

    harness::ProgramRun server;
};

TEST_F(ProbeBurst, TwampAndStampBurstsComeBackWhole) {
    for (const Protocol kind : {Protocol::kTwamp, Protocol::kStamp}) {
        SCOPED_TRACE(kind == Protocol::kTwamp ? "TWAMP" : "STAMP");
        ProbeRequest request;
        request.target = "127.0.0.1";
        request.module = "m";
        request.deadline_seconds = 5.0;
        const BurstResult r = probe(request, module(kind, kind == Protocol::kStamp ? 8620 : 862, 10, 20ms));
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.sent, 10u);
        EXPECT_EQ(r.received, 10u);
        EXPECT_EQ(r.lost, 0u);
        EXPECT_EQ(r.lost_forward, 0u);
        ASSERT_TRUE(r.round_trip_min_seconds && r.round_trip_max_seconds && r.round_trip_p50_seconds);
        EXPECT_LE(*r.round_trip_min_seconds, *r.round_trip_p50_seconds);
        EXPECT_LE(*r.round_trip_p50_seconds, *r.round_trip_max_seconds);
        EXPECT_TRUE(r.forward_delay_mean_seconds.has_value());
        // Ten packets 20 ms apart take about 180 ms; far below the deadline.
        EXPECT_LT(r.duration_seconds, 0.5 * request.deadline_seconds);
    }
}

TEST_F(ProbeBurst, ASilentReflectorEndsByTheDeadlineWithEveryPacketLost) {
    ProbeRequest request;
    request.target = "127.0.0.1";
    request.module = "m";
    request.deadline_seconds = 0.6;
    // A socket that takes the packets and never answers; 20 packets 100 ms
    // apart do not fit in 0.6 s.
    const unique_fd silent = udp_socket_on(8631);
    ASSERT_TRUE(silent.valid());
    const BurstResult r = probe(request, module(Protocol::kStamp, 8631, 20, 100ms));
    EXPECT_FALSE(r.success);
    EXPECT_GE(r.sent, 5u);
    EXPECT_LE(r.sent, 6u);
    EXPECT_EQ(r.received, 0u);
    EXPECT_EQ(r.lost, r.sent);
    EXPECT_LE(r.duration_seconds, request.deadline_seconds * 1.5);
    EXPECT_GE(r.duration_seconds, request.deadline_seconds * 0.5);
}

// Nothing listens on UDP 9: the first packet draws a port unreachable, and
// the burst ends on it, long before its other packets would have left.
TEST_F(ProbeBurst, AStampBurstToAClosedPortEndsOnTheIcmpError) {
    ProbeRequest request;
    request.target = "127.0.0.1";
    request.module = "m";
    request.deadline_seconds = 5.0;
    const BurstResult r = probe(request, module(Protocol::kStamp, 9, 20, 100ms));
    EXPECT_FALSE(r.success);
    EXPECT_GE(r.sent, 1u);
    EXPECT_LT(r.sent, 20u);
    EXPECT_EQ(r.received, 0u);
    EXPECT_EQ(r.lost, r.sent);
}

TEST_F(ProbeBurst, AnUnknownModuleOrHostAnswersAtOnceWithoutSuccess) {
    ProbeRequest request;
    request.target = "127.0.0.1";
    request.module = "no-such-module";
    request.deadline_seconds = 5.0;
    EXPECT_FALSE(probe(request, module(Protocol::kTwamp, 862, 10, 20ms)).success);
    request.module = "m";
    request.target = "no-such-host.invalid";
    const BurstResult r = probe(request, module(Protocol::kTwamp, 862, 10, 20ms));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.sent, 0u);
}

}  // namespace
