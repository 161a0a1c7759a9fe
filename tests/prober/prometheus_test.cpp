// A real Prometheus (Debian's 2.42) scrapes the real prober: the loss
// counters it stores and a quantile of the round trip it computes from the
// buckets agree with what the prober measured; and /probe through the usual
// __param_target relabelling answers each scrape with a whole burst.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"
#include "tests/prober/prometheus_scrape.h"

namespace {

using namespace std::chrono_literals;
using prober_http::query;
using prober_http::sample;

// The tests follow a measurement along its whole path: the prober measures against the server,
// Prometheus scrapes the prober, and the test asks Prometheus by HTTP for what it stored. The
// fixture starts the server; a test then starts the prober with its own configuration, and
// Prometheus last, so that its first scrape finds the prober listening. Results appear only after
// a scrape, so the first query of a kind is polled and the later ones rely on it.
constexpr uint16_t kMetricsPort = 9862;
// Prometheus's first scrape comes 5 to 6 s after it starts; rate() needs one more.
constexpr auto kPrometheusWait = 15000ms;

class ProberWithPrometheus : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY), {}, {}, &error)) << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    }

    // Writes the configuration to a new directory and returns once the metrics port listens, which
    // Prometheus needs for its first scrape.
    void start_prober(const std::string &config) {
        const std::string path = harness::make_temp_dir("pathecho-prober-prom") + "/prober.yml";
        std::ofstream(path) << config;
        chmod(path.c_str(), 0644);
        std::string error;
        ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY),
                                 {"--config.file", path, "--web.listen-address",
                                  "127.0.0.1:" + std::to_string(kMetricsPort)},
                                 {}, &error))
            << error;
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10000ms)) << prober.err();
    }

    // Members are destroyed in reverse order: Prometheus goes before the prober it scrapes, and
    // the prober before its server.
    harness::ProgramRun server;
    harness::ProgramRun prober;
    harness::ProgramRun prometheus;
};

// The bucket bounds (lower, upper] of `target`'s cumulative round-trip
// histogram in which its median lies.
std::pair<double, double> median_bucket(const std::string &text, const std::string &target) {
    const double count = sample(text, "pathecho_round_trip_seconds_count", {{"target", target}}).value_or(0);
    double lower = 0;
    // The default buckets.
    for (const double bound : {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0}) {
        char le[32];
        snprintf(le, sizeof le, "%g", bound);
        const auto cumulative = sample(text, "pathecho_round_trip_seconds_bucket", {{"target", target}, {"le", le}});
        if (cumulative && *cumulative >= count / 2) {
            return {lower, bound};
        }
        lower = bound;
    }
    return {lower, INFINITY};
}

TEST_F(ProberWithPrometheus, StoresTheLossCountersAndTheRoundTripQuantile) {
    harness::PacketFilter filter;
    std::string error;
    ASSERT_TRUE(filter.install(&error)) << error;
    for (const uint32_t seq : {3u, 9u, 14u}) {
        ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kDestination, 20000, 0, seq, &error)) << error;
    }
    start_prober("targets:\n  - name: tw\n    host: 127.0.0.1\n    interval: 50ms\n    timeout: 300ms\n");
    ASSERT_TRUE(prober_http::start_prometheus(&prometheus,
                                              "  - job_name: pathecho\n    static_configs:\n"
                                              "      - targets: ['127.0.0.1:9862']\n",
                                              &error))
        << error;
    // The counters stop changing once packet 14 and the next are settled.
    ASSERT_TRUE(harness::wait_until(
        [&] {
            const auto s = query("127.0.0.1", prober_http::kPrometheusPort,
                                 R"(pathecho_packets_lost_total{target="tw",direction="forward"})");
            return s.size() == 1 && s[0].value == 3;
        },
        kPrometheusWait))
        << prometheus.err();
    // The directions partition the loss: their sum is every lost packet.
    const auto total = query("127.0.0.1", prober_http::kPrometheusPort,
                             R"(sum by (target, protocol, job) (pathecho_packets_lost_total{target="tw"}))");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0].value, 3);
    EXPECT_EQ(total[0].labels.at("protocol"), "twamp");
    EXPECT_EQ(total[0].labels.at("job"), "pathecho");
    const auto backward = query("127.0.0.1", prober_http::kPrometheusPort,
                                R"(pathecho_packets_lost_total{target="tw",direction="backward"})");
    ASSERT_EQ(backward.size(), 1u);
    EXPECT_EQ(backward[0].value, 0);

    // The median from the buckets, over the last 10 s, lies in the bucket
    // that holds the median of everything the prober measured (or next to it).
    std::vector<prober_http::Series> p50;
    ASSERT_TRUE(harness::wait_until(
        [&] {
            p50 = query("127.0.0.1", prober_http::kPrometheusPort,
                        R"(histogram_quantile(0.5, rate(pathecho_round_trip_seconds_bucket{target="tw"}[10s])))");
            return p50.size() == 1 && std::isfinite(p50[0].value);
        },
        kPrometheusWait));
    const auto [lower, upper] = median_bucket(prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body, "tw");
    EXPECT_GE(p50[0].value, lower / 2);
    EXPECT_LE(p50[0].value, upper * 2);
    EXPECT_GT(p50[0].value, 0);
}

TEST_F(ProberWithPrometheus, ProbesThroughParamTargetRelabelling) {
    // No targets are configured, only a module, so packets are sent on request. Ten at 100 ms take
    // 900 ms from first to last, which fits in the scrape timeout of 4 s.
    start_prober("modules:\n  tw:\n    protocol: twamp\n    count: 10\n    interval: 100ms\n");
    std::string error;
    // The order of the relabelling steps matters. The address is copied to the target parameter
    // and from there to instance, and only then replaced by the prober's own. Replaced first, it
    // would make the prober probe its own address.
    ASSERT_TRUE(prober_http::start_prometheus(&prometheus,
                                              "  - job_name: probe\n"
                                              "    metrics_path: /probe\n"
                                              "    params:\n      module: [tw]\n"
                                              "    scrape_interval: 5s\n    scrape_timeout: 4s\n"
                                              "    static_configs:\n      - targets: ['127.0.0.1']\n"
                                              "    relabel_configs:\n"
                                              "      - source_labels: [__address__]\n"
                                              "        target_label: __param_target\n"
                                              "      - source_labels: [__param_target]\n"
                                              "        target_label: instance\n"
                                              "      - target_label: __address__\n"
                                              "        replacement: 127.0.0.1:9862\n",
                                              &error))
        << error;
    std::vector<prober_http::Series> success;
    ASSERT_TRUE(harness::wait_until(
        [&] {
            success = query("127.0.0.1", prober_http::kPrometheusPort, R"(probe_success{job="probe"})");
            return !success.empty();
        },
        kPrometheusWait))
        << prometheus.err() << prober.err();
    EXPECT_EQ(success[0].value, 1);
    // The label has no port, which shows that it names the probed host and not the prober's
    // address.
    EXPECT_EQ(success[0].labels.at("instance"), "127.0.0.1");
    const auto sent = query("127.0.0.1", prober_http::kPrometheusPort, R"(probe_packets_sent{job="probe"})");
    ASSERT_EQ(sent.size(), 1u);
    // The count of the module: the answer came after the whole burst was sent.
    EXPECT_EQ(sent[0].value, 10);
    const auto duration = query("127.0.0.1", prober_http::kPrometheusPort, R"(probe_duration_seconds{job="probe"})");
    ASSERT_EQ(duration.size(), 1u);
    EXPECT_LT(duration[0].value, 3.5);  // within the 4 s scrape timeout less half a second
    // The scrape itself succeeded within its timeout.
    const auto up = query("127.0.0.1", prober_http::kPrometheusPort, R"(up{job="probe"})");
    // Prometheus writes this series itself for a scrape, apart from what /probe returns.
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].value, 1);
    // A /probe target makes no lasting series.
    const std::string metrics = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body;
    // Asked without labels, so a series of whatever target would be found.
    EXPECT_FALSE(sample(metrics, "pathecho_packets_sent_total").has_value());
}

}  // namespace
