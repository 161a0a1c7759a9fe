// A mesh of four test hosts, each link delayed by its own amount (1, 2, 4
// and 8 ms each way, so that every pair's delay is a distinct sum), each
// host running the server and a prober whose targets are the other three
// (all four read one target file and each leaves out its own address), and
// one Prometheus scraping the four probers: the 4 x 4 matrix of mean
// round trips and forward delays read from Prometheus holds each pair's
// configured delay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_hosts.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"
#include "tests/prober/prometheus_scrape.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDelayMs[] = {1, 2, 4, 8};
constexpr std::size_t kHosts = 4;

std::string host_name(std::size_t i) { return "h" + std::to_string(i); }

TEST(Mesh, PrometheusHoldsEveryPairsDelay) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::TestHosts hosts;
    for (const int delay : kDelayMs) {
        ASSERT_TRUE(hosts.add(delay, &error)) << error;
    }
    const std::string dir = harness::make_temp_dir("pathecho-mesh");
    std::vector<std::unique_ptr<harness::ProgramRun>> programs;
    std::string scrape = "  - job_name: mesh\n    static_configs:\n";
    // One target file lists every site; each prober leaves out its own.
    {
        std::ofstream mesh(dir + "/mesh.yml");
        for (std::size_t j = 0; j < kHosts; ++j) {
            mesh << "- targets: ['" << harness::TestHosts::address(j) << "']\n  labels: {site: " << host_name(j)
                 << "}\n";
        }
    }
    chmod((dir + "/mesh.yml").c_str(), 0644);
    for (std::size_t i = 0; i < kHosts; ++i) {
        const std::string config = "defaults:\n  interval: 50ms\n  timeout: 1s\n  labels:\n    source: " +
                                   host_name(i) + "\ntarget_files: [mesh.yml]\n";
        const std::string path = dir + "/" + host_name(i) + ".yml";
        std::ofstream(path) << config;
        chmod(path.c_str(), 0644);
        harness::RunOptions options;
        options.netns_fd = hosts.netns(i);
        programs.push_back(std::make_unique<harness::ProgramRun>());
        ASSERT_TRUE(programs.back()->start(harness::staged_binary(SERVER_BINARY), {}, options, &error)) << error;
        programs.push_back(std::make_unique<harness::ProgramRun>());
        ASSERT_TRUE(programs.back()->start(harness::staged_binary(PROBER_BINARY), {"--config.file", path}, options,
                                           &error))
            << error;
        scrape += "      - targets: ['" + harness::TestHosts::address(i) + ":9862']\n";
    }
    // Every prober measures all three of its targets before Prometheus starts.
    for (std::size_t i = 0; i < kHosts; ++i) {
        for (std::size_t j = 0; j < kHosts; ++j) {
            if (j == i) {
                continue;
            }
            ASSERT_TRUE(harness::wait_until(
                [&] {
                    const std::string text =
                        prober_http::get(harness::TestHosts::address(i), 9862, "/metrics").body;
                    return prober_http::sample(text, "pathecho_packets_received_total", {{"site", host_name(j)}})
                               .value_or(0) > 0;
                },
                20000ms))
                << host_name(i) << " -> " << host_name(j) << ": " << programs[2 * i + 1]->err();
        }
        EXPECT_EQ(prober_http::sample(prober_http::get(harness::TestHosts::address(i), 9862, "/metrics").body,
                                      "pathecho_targets"),
                  kHosts - 1);
    }
    harness::ProgramRun prometheus;
    ASSERT_TRUE(prober_http::start_prometheus(&prometheus, scrape, &error)) << error;

    // Means, not quantiles: doubling buckets cannot tell 5 ms from 6 ms.
    const auto matrix = [](const std::string &histogram) {
        std::map<std::pair<std::string, std::string>, double> m;
        for (const auto &s : prober_http::query("127.0.0.1", prober_http::kPrometheusPort,
                                                "rate(" + histogram + "_sum[10s]) / rate(" + histogram +
                                                    "_count[10s])")) {
            m[{s.labels.at("source"), s.labels.at("site")}] = s.value * 1000.0;
        }
        return m;
    };
    std::map<std::pair<std::string, std::string>, double> round_trip;
    ASSERT_TRUE(harness::wait_until(
        [&] {
            round_trip = matrix("pathecho_round_trip_seconds");
            return round_trip.size() == kHosts * (kHosts - 1);
        },
        15000ms))
        << prometheus.err();
    const auto forward = matrix("pathecho_forward_delay_seconds");
    std::string table = "mean round trip / forward delay, ms:\n";
    for (std::size_t i = 0; i < kHosts; ++i) {
        for (std::size_t j = 0; j < kHosts; ++j) {
            if (i == j) {
                table += "         -      ";
                continue;
            }
            const auto key = std::make_pair(host_name(i), host_name(j));
            char cell[40];
            snprintf(cell, sizeof cell, " %7.2f/%-7.2f", round_trip[key], forward.count(key) ? forward.at(key) : -1.0);
            table += cell;
        }
        table += "\n";
    }
    // Each figure is the pair's configured delay plus what the path adds
    // besides (the filters, a busy machine): about the same for every pair,
    // so the figures less the configured delays lie close together, and no
    // figure is below its delay by more than the emulator's own error: the
    // link emulator lets a packet go up to about half a millisecond before
    // its delay is up, on each link it crosses (seen in round trips below
    // twice the configured one-way delay as well, whatever the sender).
    constexpr double kEarlyPerLinkMs = 0.5;
    double residual_min[2] = {1e9, 1e9};
    double residual_max[2] = {-1e9, -1e9};
    for (std::size_t i = 0; i < kHosts; ++i) {
        for (std::size_t j = 0; j < kHosts; ++j) {
            if (i == j) {
                continue;
            }
            // One way crosses both hosts' links; the round trip twice.
            const double one_way = kDelayMs[i] + kDelayMs[j];
            const auto key = std::make_pair(host_name(i), host_name(j));
            SCOPED_TRACE(host_name(i) + " -> " + host_name(j));
            ASSERT_EQ(forward.count(key), 1u) << table;
            const double residual[2] = {round_trip[key] - 2 * one_way, forward.at(key) - one_way};
            EXPECT_GE(residual[0], -0.05 * 2 * one_way - 4 * kEarlyPerLinkMs) << table;
            EXPECT_GE(residual[1], -0.05 * one_way - 2 * kEarlyPerLinkMs) << table;
            for (int k = 0; k < 2; ++k) {
                residual_min[k] = std::min(residual_min[k], residual[k]);
                residual_max[k] = std::max(residual_max[k], residual[k]);
            }
        }
    }
    // What the path adds besides differs little from pair to pair.
    EXPECT_LE(residual_max[0] - residual_min[0], 4.0) << table;
    EXPECT_LE(residual_max[1] - residual_min[1], 2.0) << table;
    EXPECT_LE(residual_max[0], 15.0) << table;
    std::printf("%s", table.c_str());
}

}  // namespace
