// The prober across test hosts: a STAMP target behind a port-rewriting NAT
// (nftables masquerade on the prober's host) reports the NAT, and the
// client and the prober measuring one delayed path at the same time agree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_hosts.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"

namespace {

using namespace std::chrono_literals;
using prober_http::sample;

constexpr uint16_t kMetricsPort = 9862;

// Two hosts, the second's link delayed by `delay_ms` each way; the server
// runs on the second (TWAMP on 862, STAMP on 8620), the prober on the first
// with `config`.
class TwoHosts : public testing::Test {
protected:
    void start_server(int delay_ms) {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        ASSERT_TRUE(hosts.add(0, &error)) << error;
        ASSERT_TRUE(hosts.add(delay_ms, &error)) << error;
        harness::RunOptions on_server;
        on_server.netns_fd = hosts.netns(1);
        ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                                 {"--stamp", "--stamp-port", "8620", "--allow", "198.18.0.0/24"}, on_server, &error))
            << error;
    }

    void start_prober(const std::string &config) {
        std::string error;
        const std::string path = harness::make_temp_dir("pathecho-paths") + "/prober.yml";
        std::ofstream(path) << config;
        chmod(path.c_str(), 0644);
        on_prober.netns_fd = hosts.netns(0);
        ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY), {"--config.file", path}, on_prober, &error))
            << error;
    }

    std::string metrics() { return prober_http::get(harness::TestHosts::address(0), kMetricsPort, "/metrics").body; }

    bool wait_for(const std::string &name, const std::map<std::string, std::string> &labels, double at_least) {
        return harness::wait_until([&] { return sample(metrics(), name, labels).value_or(-1) >= at_least; }, 20000ms);
    }

    harness::TestHosts hosts;
    harness::RunOptions on_prober;
    harness::ProgramRun server;
    harness::ProgramRun prober;
};

TEST_F(TwoHosts, StampTargetBehindAPortRewritingNatReportsIt) {
    const std::string reflector = harness::TestHosts::address(1);
    std::string error;
    start_server(0);
    // The packets to the reflector leave the prober's host masqueraded to
    // other source ports (the prober's own are above 32767). Without a NAT
    // the series is 0: the end-to-end tests on the loopback show it.
    const std::string nft = "/usr/sbin/nft";
    ASSERT_TRUE(hosts.run_in(0, {nft, "add", "table", "ip", "nat"}, &error)) << error;
    ASSERT_TRUE(hosts.run_in(0, {nft, "add", "chain", "ip", "nat", "post", "{", "type", "nat", "hook", "postrouting",
                                 "priority", "100", ";", "}"},
                             &error))
        << error;
    ASSERT_TRUE(hosts.run_in(0, {nft, "add", "rule", "ip", "nat", "post", "udp", "dport", "8620", "masquerade", "to",
                                 ":40000-40999"},
                             &error))
        << error;
    // Started after the rule: the NAT decides at a flow's first packet.
    start_prober("targets:\n  - {name: natted, host: " + reflector +
                 ", protocol: stamp, port: 8620, interval: 50ms, tlvs: [location]}\n");
    ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", "natted"}}, 5)) << prober.err();
    ASSERT_TRUE(wait_for("pathecho_nat_detected", {{"target", "natted"}}, 1)) << metrics();
    const std::string text = metrics();
    EXPECT_EQ(sample(text, "pathecho_reflector_seen_source_info",
                     {{"target", "natted"}, {"address", harness::TestHosts::address(0)}}),
              1)
        << text;
    const std::size_t at = text.find("pathecho_reflector_seen_source_info{address=\"" +
                                     harness::TestHosts::address(0) + "\",port=\"40");
    EXPECT_NE(at, std::string::npos) << text;
}

TEST_F(TwoHosts, ClientAndProberAgreeOnADelayedPath) {
    constexpr int kDelayMs = 5;  // each way, on the reflector's link
    const std::string reflector = harness::TestHosts::address(1);
    start_server(kDelayMs);
    start_prober("targets:\n  - {name: r, host: " + reflector + ", interval: 20ms}\n");
    ASSERT_TRUE(wait_for("pathecho_packets_received_total", {{"target", "r"}}, 1)) << prober.err();
    const std::string before = metrics();
    const double sum_before = sample(before, "pathecho_round_trip_seconds_sum", {{"target", "r"}}).value_or(0);
    const double count_before = sample(before, "pathecho_round_trip_seconds_count", {{"target", "r"}}).value_or(0);
    // The client on the same host and path, while the prober goes on.
    harness::RunOptions on_client = on_prober;
    const harness::Finished run = harness::run_to_exit(
        harness::staged_binary(CLIENT_BINARY), {"-s", reflector, "-m", "50", "-i", "20", "--json"}, on_client, 30000ms);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string after = metrics();
    const double prober_ms = (sample(after, "pathecho_round_trip_seconds_sum", {{"target", "r"}}).value_or(0) - sum_before) /
                             (sample(after, "pathecho_round_trip_seconds_count", {{"target", "r"}}).value_or(0) -
                              count_before) *
                             1000;
    double client_ms = -1;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (object.is_object() && object.value("type", "") == "session") {
            client_ms = object["rtt_ms"]["mean"].get<double>();
        }
    }
    ASSERT_GT(client_ms, 0) << run.out;
    EXPECT_GE(client_ms, 0.8 * 2 * kDelayMs) << "the path is not delayed";
    // The same path at the same time: the same figure, within what the
    // delaying filter's own jitter gives.
    EXPECT_NEAR(client_ms, prober_ms, 0.2 * 2 * kDelayMs) << "client " << client_ms << " ms, prober " << prober_ms << " ms";
}

}  // namespace
