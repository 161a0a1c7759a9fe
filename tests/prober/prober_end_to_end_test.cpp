// The real prober against the real server in a private network, read
// through /metrics: packets dropped by nftables each way are exactly the
// loss counters (and the server's forward loss is the forward counter), a
// restarted server gives a back-off and a new session whose counters go on,
// SIGHUP changes only what changed, and SIGTERM ends every session and
// burst, in whatever state they are, with exit status 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"

namespace {

using namespace std::chrono_literals;
using prober_http::sample;

// The tests run the server and the prober as separate processes and judge them by what /metrics
// shows and, at the end of a run, by their error output. A test starts the server, writes the YAML
// file, starts the prober on it, then polls until a counter passes a threshold before it asserts
// exact values. That order matters: the prober gets the path of the file at its start, and the
// counters move on while the test reads them. Related checks therefore share one fetched text.
constexpr uint16_t kMetricsPort = 9862;
constexpr uint16_t kStampPort = 8620;
// The YAML texts below repeat this port and the STAMP port as plain digits. Change them together,
// or the drop rules match no packet.
constexpr uint16_t kTwampTestPort = 20000;  // the receiver port the targets ask for

class ProberEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        // The server closes first at a restart; no connection waits in
        // TIME_WAIT in this private network (the server binds without SO_REUSEADDR).
        std::ofstream("/proc/sys/net/ipv4/tcp_max_tw_buckets") << "0\n";
        dir = harness::make_temp_dir("pathecho-prober-e2e");
        config_path = dir + "/prober.yml";
    }

    void start_server(const std::vector<std::string> &more = {}) {
        std::string error;
        server = std::make_unique<harness::ProgramRun>();
        std::vector<std::string> args = {"--stamp", "--stamp-port", std::to_string(kStampPort), "--allow",
                                         "127.0.0.0/8"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(server->start(harness::staged_binary(SERVER_BINARY), args, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server->err();
    }

    // Replaces the whole file. The temporary stream closes at the end of its statement, so the
    // text is on disk before the mode is set and before a caller sends SIGHUP.
    void write_config(const std::string &text) {
        std::ofstream(config_path) << text;
        chmod(config_path.c_str(), 0644);
    }

    // Needs write_config() first. Once the port listens, metrics() can be fetched.
    void start_prober() {
        std::string error;
        ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY),
                                 {"--config.file", config_path, "--web.listen-address",
                                  "127.0.0.1:" + std::to_string(kMetricsPort)},
                                 {}, &error))
            << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10000ms)) << prober.err();
    }

    // A file the programs' user alone may read.
    std::string private_file(const std::string &name, const std::string &content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        EXPECT_EQ(chown(path.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
        EXPECT_EQ(chmod(path.c_str(), 0600), 0);
        return path;
    }

    std::string metrics() { return prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body; }

    // A missing series, or no answer at all, reads as -1. No counter or 0/1 gauge has that value,
    // so a check for 0 fails when the series is absent.
    double value(const std::string &name, const std::map<std::string, std::string> &labels) {
        return sample(metrics(), name, labels).value_or(-1);
    }

    // Waits until `name{labels}` reaches `at_least`.
    bool wait_for(const std::string &name, const std::map<std::string, std::string> &labels, double at_least,
                  std::chrono::milliseconds limit = 20000ms) {
        // Fetches a new scrape at each poll. The comparison is >= because a counter can step past
        // the number between two polls.
        return harness::wait_until([&] { return value(name, labels) >= at_least; }, limit);
    }

    std::string dir;
    std::string config_path;
    // Held by pointer so that a restart can put a new run in its place.
    std::unique_ptr<harness::ProgramRun> server;
    harness::ProgramRun prober;
};

TEST_F(ProberEndToEnd, DroppedPacketsAreTheLossCountersEachWay) {
    start_server();
    harness::PacketFilter filter;
    std::string error;
    ASSERT_TRUE(filter.install(&error)) << error;
    // Forward: sender numbers at offset 0 of the packets to the reflector.
    // Backward: the sender number copied at offset 24 of the reflections.
    const uint32_t forward[] = {5, 17, 23};
    const uint32_t backward[] = {11, 30};
    for (const uint16_t port : {kTwampTestPort, kStampPort}) {
        for (const uint32_t seq : forward) {
            ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kDestination, port, 0, seq, &error)) << error;
        }
        for (const uint32_t seq : backward) {
            ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kSource, port, 24, seq, &error)) << error;
        }
    }
    write_config("defaults:\n  interval: 20ms\n  timeout: 300ms\n"
                 "targets:\n"
                 "  - name: tw\n    host: 127.0.0.1\n    protocol: twamp\n    receiver_port: 20000\n"
                 "  - name: st\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n");
    start_prober();
    // Packet 40 settled (and every earlier one) on both targets.
    for (const char *target : {"tw", "st"}) {
        ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", target}}, 40 - 5)) << prober.err();
    }
    const std::string text = metrics();
    for (const char *target : {"tw", "st"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", target}, {"direction", "unknown"}}), 0);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", target}, {"direction", "forward"}}), 3);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", target}, {"direction", "backward"}}), 2);
        EXPECT_EQ(sample(text, "pathecho_loss_split_known", {{"target", target}}), 1);
        EXPECT_EQ(sample(text, "pathecho_target_up", {{"target", target}}), 1);
        EXPECT_EQ(sample(text, "pathecho_sessions_started_total", {{"target", target}}), 1);
        EXPECT_EQ(sample(text, "pathecho_session_attempts_total", {{"target", target}, {"result", "ok"}}), 1);
        EXPECT_GT(sample(text, "pathecho_round_trip_seconds_count", {{"target", target}}).value_or(0), 30);
    }
    EXPECT_EQ(filter.dropped(), 2 * 5);
    // A real scrape passes promtool's lint.
    const std::string scrape = dir + "/scrape.txt";
    std::ofstream(scrape) << text;
    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    as_root.stage = false;
    as_root.merge_output = true;
    const harness::Finished lint =
        harness::run_to_exit("/bin/sh", {"-c", "promtool check metrics < " + scrape}, as_root);
    EXPECT_TRUE(lint.exited && lint.status == 0) << lint.out;
    EXPECT_GT(sample(text, "pathecho_send_lag_seconds_count").value_or(0), 70);

    // SIGTERM: the TWAMP session gets its StopSessions, and the server's
    // forward loss of it is the prober's forward counter.
    ASSERT_EQ(kill(prober.pid(), SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(prober.wait_exit(10000ms, &status));
    EXPECT_EQ(status, 0) << prober.err();
    ASSERT_TRUE(server->wait_for_err("FW Lost packets:", 15000ms)) << server->err();
    const std::regex line(R"(Session: \d+, FW Lost packets: (\d+)/(\d+))");
    std::smatch m;
    const std::string err = server->err();
    ASSERT_TRUE(std::regex_search(err, m, line)) << err;
    EXPECT_EQ(std::stoul(m[1].str()), 3u) << err;
}

// Loss that is all on the way back: the server's stateful STAMP reflector
// numbers its replies as the packets came, so its numbers equal the
// sender's and cannot tell that it counts; said stateful, they split it.
TEST_F(ProberEndToEnd, StampLossAllOnTheWayBackIsSplitWhenTheReflectorIsSaidStateful) {
    start_server();
    harness::PacketFilter filter;
    std::string error;
    ASSERT_TRUE(filter.install(&error)) << error;
    for (const uint32_t seq : {11u, 30u}) {
        ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kSource, kStampPort, 24, seq, &error)) << error;
    }
    write_config("defaults:\n  interval: 20ms\n  timeout: 300ms\n  protocol: stamp\n  port: 8620\ntargets:\n"
                 "  - name: learned\n    host: 127.0.0.1\n"
                 "  - name: stateful\n    host: 127.0.0.1\n    reflector: stateful\n");
    start_prober();
    for (const char *target : {"learned", "stateful"}) {
        ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", target}}, 40 - 2)) << prober.err();
    }
    const std::string text = metrics();
    const struct {
        const char *target;
        double forward, backward, unknown, split_known;
    } cases[] = {
        {"learned", 0, 0, 2, 0},
        {"stateful", 0, 2, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", c.target}, {"direction", "forward"}}),
                  c.forward);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", c.target}, {"direction", "backward"}}),
                  c.backward);
        EXPECT_EQ(sample(text, "pathecho_packets_lost_total", {{"target", c.target}, {"direction", "unknown"}}),
                  c.unknown);
        EXPECT_EQ(sample(text, "pathecho_loss_split_known", {{"target", c.target}}), c.split_known);
    }
    EXPECT_EQ(filter.dropped(), 2 * 2);
}

// Authenticated STAMP with every TLV against the real reflector: each TLV's
// series says what it should on a path without NAT, loss or re-marking; one
// reply altered on the way back fails its HMAC, is discarded as
// unauthenticated, and the reflector's counters count it lost on the way
// back.
TEST_F(ProberEndToEnd, AuthenticatedStampWithTlvsGivesEachTlvsSeries) {
    const std::string key = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
    start_server({"--stamp-key-file", private_file("reflector-keys", "127.0.0.0/8 " + key + "\n")});
    harness::PacketFilter filter;
    std::string error;
    ASSERT_TRUE(filter.install(&error)) << error;
    // An octet of the base HMAC (octets 96 to 111) of the fourth reply.
    ASSERT_TRUE(filter.alter(harness::PacketFilter::Port::kSource, kStampPort, 3, 100, 0x01, &error)) << error;
    write_config("targets:\n  - name: st\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n"
                 "    interval: 20ms\n    dscp: 10\n    ssid: 7\n    key_file: " +
                 private_file("stamp-key", key + "\n") +
                 "\n    tlvs: [location, timestamp-info, cos=46, direct, follow-up]\n");
    start_prober();
    ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", "st"}}, 20)) << prober.err();
    const std::string text = metrics();
    EXPECT_EQ(sample(text, "pathecho_packets_discarded_total", {{"target", "st"}, {"reason", "unauthenticated"}}), 1)
        << text;
    EXPECT_EQ(sample(text, "pathecho_nat_detected", {{"target", "st"}}), 0) << text;
    EXPECT_EQ(sample(text, "pathecho_reflector_seen_source_info", {{"target", "st"}, {"address", "127.0.0.1"}}), 1);
    EXPECT_EQ(sample(text, "pathecho_dscp_received", {{"target", "st"}, {"direction", "forward"}}), 10);
    EXPECT_EQ(sample(text, "pathecho_dscp_received", {{"target", "st"}, {"direction", "backward"}}), 46);
    EXPECT_EQ(sample(text, "pathecho_reflector_counted_lost_packets", {{"target", "st"}, {"direction", "forward"}}), 0);
    EXPECT_EQ(sample(text, "pathecho_reflector_counted_lost_packets", {{"target", "st"}, {"direction", "backward"}}),
              1);
    EXPECT_GT(sample(text, "pathecho_follow_up_backward_delay_seconds_count", {{"target", "st"}}).value_or(0), 10);
    EXPECT_GE(sample(text, "pathecho_follow_up_backward_delay_seconds_sum", {{"target", "st"}}).value_or(-1), 0);
    EXPECT_EQ(filter.dropped(), 1);
}

TEST_F(ProberEndToEnd, AServerRestartGivesANewSessionAndCountersThatGoOn) {
    start_server();
    write_config("targets:\n  - name: tw\n    host: 127.0.0.1\n    interval: 20ms\n    timeout: 300ms\n");
    start_prober();
    ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", "tw"}}, 20)) << prober.err();
    // The baseline for the totals after the restart; with 25 sent here, the later wait is for 45.
    const double sent_before = value("pathecho_packets_sent_total", {{"target", "tw"}});
    server->stop();
    // The second refusal shows that the prober tries again after a failed attempt.
    ASSERT_TRUE(wait_for("pathecho_session_attempts_total", {{"target", "tw"}, {"result", "refused"}}, 2, 15000ms));
    EXPECT_EQ(value("pathecho_target_up", {{"target", "tw"}}), 0);
    start_server();
    // The limit is longer than elsewhere because the prober may still be waiting out its back-off
    // when the server returns.
    ASSERT_TRUE(wait_for("pathecho_sessions_started_total", {{"target", "tw"}}, 2, 40000ms));
    ASSERT_TRUE(wait_for("pathecho_packets_sent_total", {{"target", "tw"}}, sent_before + 20));
    // One success before the restart and one after it; the refusals count under their own result
    // label.
    EXPECT_EQ(value("pathecho_session_attempts_total", {{"target", "tw"}, {"result", "ok"}}), 2);
    // The gauge rises with a settled reflection of the new session, not with its start, so it is
    // polled.
    EXPECT_TRUE(harness::wait_until([&] { return value("pathecho_target_up", {{"target", "tw"}}) == 1; }, 5000ms));
}

TEST_F(ProberEndToEnd, ReloadChangesOnlyWhatChangedAndRefusesABadFile) {
    start_server();
    // Both versions of the file begin with this same text, so the defaults and the targets a and b
    // are identical across the reload.
    const std::string head = "defaults:\n  interval: 20ms\n  timeout: 300ms\ntargets:\n"
                             "  - name: a\n    host: 127.0.0.1\n"
                             "  - name: b\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n";
    write_config(head + "  - name: c\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n"
                        "  - name: gone\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n");
    start_prober();
    for (const char *t : {"a", "b", "c", "gone"}) {
        ASSERT_TRUE(wait_for("pathecho_packets_sent_total", {{"target", t}}, 30)) << prober.err();
    }
    const double a_before = value("pathecho_packets_sent_total", {{"target", "a"}});
    const double b_before = value("pathecho_packets_sent_total", {{"target", "b"}});
    // At least 30 after the wait above. The check that c began again needs its new counter to be
    // below this, and at 25 ms c takes about 750 ms to send 30 packets, so the snapshot follows
    // the reload closely.
    const double c_before = value("pathecho_packets_sent_total", {{"target", "c"}});

    // c changes its interval, "gone" goes, "new" comes.
    write_config(head + "  - name: c\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n    interval: 25ms\n"
                        "  - name: new\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n");
    ASSERT_EQ(kill(prober.pid(), SIGHUP), 0);
    ASSERT_TRUE(harness::wait_until([&] { return !sample(metrics(), "pathecho_packets_sent_total",
                                                         {{"target", "gone"}}).has_value(); },
                                    10000ms));
    ASSERT_TRUE(wait_for("pathecho_packets_sent_total", {{"target", "new"}}, 1));
    const std::string text = metrics();
    // a and b went on: their counters kept what they had, their sessions stayed.
    EXPECT_GE(sample(text, "pathecho_packets_sent_total", {{"target", "a"}}).value_or(0), a_before);
    EXPECT_GE(sample(text, "pathecho_packets_sent_total", {{"target", "b"}}).value_or(0), b_before);
    EXPECT_EQ(sample(text, "pathecho_sessions_started_total", {{"target", "a"}}), 1);
    EXPECT_EQ(sample(text, "pathecho_sessions_started_total", {{"target", "b"}}), 1);
    // c started afresh.
    EXPECT_LT(sample(text, "pathecho_packets_sent_total", {{"target", "c"}}).value_or(1e9), c_before);
    EXPECT_EQ(sample(text, "pathecho_config_last_reload_successful"), 1);
    // The four are a, b, c and new.
    EXPECT_EQ(sample(text, "pathecho_targets"), 4);

    // A file that does not load: one line, the running set kept.
    write_config("targets:\n  - name: a\n    host: 127.0.0.1\n    colour: blue\n");
    // The unknown key colour stands on the fourth line of the file, which is the position the
    // message must give.
    ASSERT_EQ(kill(prober.pid(), SIGHUP), 0);
    // Waiting for the message makes sure that the scrape below shows the state after the refusal.
    ASSERT_TRUE(prober.wait_for_err("reload refused", 10000ms)) << prober.err();
    EXPECT_NE(prober.err().find("prober.yml:4:"), std::string::npos) << prober.err();
    const std::string after = metrics();
    EXPECT_EQ(sample(after, "pathecho_config_last_reload_successful"), 0);
    // The refused file names one target, so 4 can come only from the set that was running before.
    EXPECT_EQ(sample(after, "pathecho_targets"), 4);
    // The fallbacks 0 and 1e9 make the check fail if either series is missing.
    EXPECT_GE(sample(after, "pathecho_packets_sent_total", {{"target", "a"}}).value_or(0),
              sample(text, "pathecho_packets_sent_total", {{"target", "a"}}).value_or(1e9));
    EXPECT_TRUE(prober.running());
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word: a TWAMP set-up towards it waits for its ServerGreeting.
unique_fd silent_listener(uint16_t port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || listen(fd.get(), 16) != 0) {
        return unique_fd();
    }
    return fd;
}

TEST_F(ProberEndToEnd, StopEndsEveryBurstAndSessionCleanlyInAnyState) {
    start_server();
    constexpr uint16_t kSilentPort = 8630;
    const unique_fd silent = silent_listener(kSilentPort);
    ASSERT_TRUE(silent.valid());
    const std::string targets = "defaults:\n  interval: 20ms\n  timeout: 300ms\ntargets:\n"
                                "  - name: tw\n    host: 127.0.0.1\n"
                                "  - name: st\n    host: 127.0.0.1\n    protocol: stamp\n    port: 8620\n"
                                "  - name: mute\n    host: 127.0.0.1\n    port: 8630\n";
    const std::string modules = "modules:\n  twamp:\n    protocol: twamp\n    count: 100\n    interval: 50ms\n"
                               "  stamp:\n    protocol: stamp\n    port: 8620\n    count: 100\n    interval: 50ms\n";
    const struct {
        const char *state;
        const char *probe;   // the /probe running at the stop
        bool reload;         // a SIGHUP just before the SIGTERM
    } cases[] = {
        {"TWAMP burst sending", "/probe?target=127.0.0.1&module=twamp", false},
        {"STAMP burst sending", "/probe?target=127.0.0.1&module=stamp", false},
        {"TWAMP burst in its handshake", "/probe?target=127.0.0.1:8630&module=twamp", false},
        {"reload in progress", "/probe?target=127.0.0.1&module=twamp", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        write_config(targets + modules);
        start_prober();
        ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", "tw"}}, 5)) << prober.err();
        auto probe = std::async(std::launch::async, [&] { return prober_http::get("127.0.0.1", kMetricsPort, c.probe); });
        std::this_thread::sleep_for(300ms);
        if (c.reload) {
            // The reload adds targets whose set-up is under way at the stop.
            write_config(targets + "  - name: added\n    host: 127.0.0.1\n    port: 8630\n" + modules);
            ASSERT_EQ(kill(prober.pid(), SIGHUP), 0);
        }
        ASSERT_EQ(kill(prober.pid(), SIGTERM), 0);
        int status = -1;
        ASSERT_TRUE(prober.wait_exit(10000ms, &status)) << prober.err();
        EXPECT_EQ(status, 0) << prober.err();
        ASSERT_EQ(probe.wait_for(15s), std::future_status::ready);
        const prober_http::Response answer = probe.get();
        // The burst answered with what it had by then.
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_NE(answer.body.find("probe_success"), std::string::npos) << answer.body;
    }
}

}  // namespace
