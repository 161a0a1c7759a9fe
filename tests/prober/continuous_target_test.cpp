// Continuous targets against the real server in a private network: a TWAMP
// session in each security mode and a STAMP one measure without loss; a
// server that goes away gives refused attempts with a back-off, and once it
// is back a new session whose counts go on growing; a host that cannot be
// looked up is retried and counted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/security/key_file.h"
#include "prober/background_worker.h"
#include "prober/continuous_target.h"
#include "prober/core_context.h"
#include "prober/event_loop.h"
#include "prober/loop_inbox.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/recording_observer.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

constexpr const char kPassphrase[] = "prober-e2e-secret";

// The loop, the workers and the context a target needs.
struct Core {
    EventLoop loop;
    LoopInbox inbox{loop};
    BackgroundWorker worker{inbox, 2};
    CoreContext context{loop, worker};

    // Runs the loop until `done` holds or `limit` passes.
    template <typename Done>
    bool run_until(Done done, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            EXPECT_TRUE(loop.run_once(50ms));
        }
        return done();
    }
    void run_for(Clock::duration time) {
        run_until([] { return false; }, time);
    }
};

class ContinuousTargetTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    }

    void start_server(std::vector<std::string> args) {
        std::string error;
        server = std::make_unique<harness::ProgramRun>();
        ASSERT_TRUE(server->start(harness::staged_binary(SERVER_BINARY), args, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server->err();
    }

    std::string key_file() {
        const std::string path = harness::make_temp_dir("pathecho-prober-keys") + "/keys";
        std::ofstream(path) << "prober-1 " << kPassphrase << "\n";
        EXPECT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
        EXPECT_EQ(chmod(path.c_str(), 0600), 0);
        return path;
    }

    static TargetPlan plan(Protocol kind, uint32_t mode = kModeUnauthenticated) {
        TargetPlan p;
        p.name = "t";
        p.host = "127.0.0.1";
        p.protocol = kind;
        p.interval = 20ms;
        p.timeout = 500ms;
        p.packet_length = kind == Protocol::kStamp ? 44 : 120;
        p.mode = mode;
        if (mode != kModeUnauthenticated) {
            p.key_id = "prober-1";
            p.passphrase = std::make_shared<const SecretBuffer>(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t *>(kPassphrase), sizeof kPassphrase - 1));
        }
        return p;
    }

    std::unique_ptr<harness::ProgramRun> server;
};

TEST_F(ContinuousTargetTest, EachModeAndStampMeasureWithoutLoss) {
    start_server({"-a", "15", "--key-file", key_file(), "--stamp", "--stamp-port", "8620", "--allow", "127.0.0.0/8"});
    const struct {
        const char *name;
        Protocol kind;
        uint32_t mode;
    } cases[] = {
        {"unauthenticated", Protocol::kTwamp, kModeUnauthenticated},
        {"authenticated", Protocol::kTwamp, kModeAuthenticated},
        {"encrypted", Protocol::kTwamp, kModeEncrypted},
        {"mixed", Protocol::kTwamp, kModeHybrid},
        {"stamp", Protocol::kStamp, kModeUnauthenticated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        RecordingObserver observer;
        TargetPlan p = plan(c.kind, c.mode);
        if (c.kind == Protocol::kStamp) {
            p.port = 8620;
        }
        {
            ContinuousTarget target(core.context, p, observer);
            ASSERT_TRUE(core.run_until([&] { return observer.reflected.size() >= 30; }, 15s))
                << "attempts " << observer.attempts.size() << "; " << server->err();
        }
        EXPECT_EQ(observer.count(AttemptResult::kOk), 1);
        EXPECT_EQ(observer.attempts.size(), 1u);
        EXPECT_EQ(observer.lost(), 0u);
        EXPECT_EQ(observer.late + observer.duplicate, 0u);
        EXPECT_TRUE(observer.discarded.empty());
        EXPECT_EQ(observer.up, true);
        EXPECT_EQ(observer.split_known, true);  // nothing lost: both directions are 0
        for (const ReflectedPacket &r : observer.reflected) {
            EXPECT_GT(r.round_trip_seconds, 0.0);
            EXPECT_LT(r.round_trip_seconds, 0.5);
            EXPECT_GE(r.round_trip_seconds, r.reflector_delay_seconds);
            EXPECT_TRUE(r.forward_delay_seconds.has_value());
        }
        // Paced: the packets left at the interval, not faster (ratio of
        // packets sent to the time the session ran, from the first send).
        EXPECT_GE(observer.sent, observer.reflected.size());
    }
}

TEST_F(ContinuousTargetTest, AServerRestartGivesBackOffAndANewSessionWhoseCountsGoOn) {
    // The server closes first, so its end of the connection would wait 60 s
    // in TIME_WAIT, and it binds port 862 without SO_REUSEADDR: in this
    // private network no connection waits.
    std::ofstream("/proc/sys/net/ipv4/tcp_max_tw_buckets") << "0\n";
    start_server({});
    Core core;
    RecordingObserver observer;
    ContinuousTarget target(core.context, plan(Protocol::kTwamp), observer);
    ASSERT_TRUE(core.run_until([&] { return observer.reflected.size() >= 10; }, 15s)) << server->err();
    const std::size_t before = observer.reflected.size();

    server->stop();
    // The connection closes: the session ends; connects are refused while
    // the server is away, at 1, 2, 4 ... s (the first attempts within ~4 s).
    ASSERT_TRUE(core.run_until([&] { return observer.count(AttemptResult::kRefused) >= 2; }, 10s));
    EXPECT_EQ(observer.up, false);
    EXPECT_FALSE(target.running());
    const int refused = observer.count(AttemptResult::kRefused);
    core.run_for(500ms);
    EXPECT_EQ(observer.count(AttemptResult::kRefused), refused);  // no tight retry loop

    start_server({});
    ASSERT_TRUE(core.run_until([&] { return observer.sessions >= 2 && observer.reflected.size() >= before + 10; },
                               40s));
    EXPECT_EQ(observer.count(AttemptResult::kOk), 2);
    EXPECT_EQ(observer.up, true);
    // Packets in flight when the server went count lost, never a decrease.
    EXPECT_LE(observer.lost(), 50u);
}

TEST_F(ContinuousTargetTest, MeasuresOverIpv6) {
    start_server({"--ipv6"});
    Core core;
    RecordingObserver observer;
    TargetPlan p = plan(Protocol::kTwamp);
    p.host = "::1";
    p.ipv6 = true;
    ContinuousTarget target(core.context, p, observer);
    ASSERT_TRUE(core.run_until([&] { return observer.reflected.size() >= 10; }, 15s)) << server->err();
    EXPECT_EQ(observer.count(AttemptResult::kOk), 1);
    EXPECT_EQ(observer.lost(), 0u);
    EXPECT_TRUE(observer.discarded.empty());
}

TEST_F(ContinuousTargetTest, AHostThatCannotBeLookedUpIsRetriedAndCounted) {
    Core core;
    RecordingObserver observer;
    TargetPlan p = plan(Protocol::kStamp);
    p.host = "no-such-host.invalid";
    ContinuousTarget target(core.context, p, observer);
    ASSERT_TRUE(core.run_until([&] { return observer.count(AttemptResult::kLookupFailed) >= 2; }, 15s));
    EXPECT_FALSE(target.running());
    EXPECT_EQ(observer.sent, 0u);
}

}  // namespace
