// The real prober's memory while Prometheus-like scrapes come one after
// another: after the first few it stays where it is, however many follow
// (each scrape's body must not stay behind in the HTTP thread that served it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kMetricsPort = 9862;
constexpr int kTargets = 200;

TEST(ScrapeMemory, LevelsOffAfterTheFirstScrapes) {
#ifdef PATHECHO_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory in its quarantine";
#endif
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                             {"--stamp", "--stamp-port", "8620", "--allow", "127.0.0.0/8", "--stamp-sessions",
                              std::to_string(kTargets + 16)},
                             {}, &error))
        << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    const std::string path = harness::make_temp_dir("pathecho-scrape-memory") + "/prober.yml";
    {
        std::ofstream config(path);
        config << "defaults:\n  protocol: stamp\n  port: 8620\n  interval: 100ms\n  timeout: 500ms\ntargets:\n";
        for (int i = 0; i < kTargets; ++i) {
            config << "  - name: t" << i << "\n    host: 127.0.0.1\n";
        }
    }
    chmod(path.c_str(), 0644);
    harness::ProgramRun prober;
    ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY),
                             {"--config.file", path, "--web.listen-address",
                              "127.0.0.1:" + std::to_string(kMetricsPort)},
                             {}, &error))
        << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10000ms)) << prober.err();
    const std::string last = "t" + std::to_string(kTargets - 1);
    ASSERT_TRUE(harness::wait_until(
        [&] {
            const auto text = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body;
            return prober_http::sample(text, "pathecho_packets_received_total", {{"target", last}}).value_or(0) > 0;
        },
        20000ms))
        << prober.err();
    const std::size_t exposition = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body.size();
    // Large enough that one body kept per HTTP thread would show.
    ASSERT_GT(exposition, 256u * 1024u);

    // As Prometheus asks: gzip accepted, a new connection each time.
    const auto scrape = [&] {
        const auto response = prober_http::get("127.0.0.1", kMetricsPort, "/metrics", {{"Accept-Encoding", "gzip"}});
        ASSERT_EQ(response.status, 200);
        ASSERT_LT(response.body.size(), exposition / 4);  // compressed
    };
    for (int i = 0; i < 8; ++i) {
        scrape();
    }
    const long settled = prober.resident_kib();
    for (int i = 0; i < 40; ++i) {
        scrape();
    }
    const long after = prober.resident_kib();
    ASSERT_GT(settled, 0);
    // More than 40 HTTP threads' worth of scrapes later: a few expositions
    // more at most (targets' own growth, the allocator's slack), not one
    // for each thread.
    EXPECT_LT(after - settled, static_cast<long>(3 * exposition / 1024))
        << "resident " << settled << " KiB after 8 scrapes, " << after << " KiB after 48; exposition "
        << exposition / 1024 << " KiB";
}

}  // namespace
