// A real Prometheus for the prober's end-to-end tests, run as uid 65534
// from the test's private network with a configuration the test writes and
// a data directory of its own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

namespace prober_http {

inline constexpr uint16_t kPrometheusPort = 9090;
inline constexpr const char *kPrometheusBinary = "/usr/bin/prometheus";

// Starts Prometheus with `scrape_configs` (YAML, indented as the list under
// scrape_configs:) and a global scrape interval of 1 s; false with a reason.
inline bool start_prometheus(harness::ProgramRun *run, const std::string &scrape_configs, std::string *error) {
    const std::string dir = harness::make_temp_dir("pathecho-prometheus");
    const std::string data = dir + "/data";
    mkdir(data.c_str(), 0755);
    if (chown(data.c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId) != 0) {
        *error = "chown " + data;
        return false;
    }
    const std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                          << scrape_configs;
    chmod(config.c_str(), 0644);
    harness::RunOptions options;
    options.stage = false;
    if (!run->start(kPrometheusBinary,
                    {"--config.file=" + config, "--storage.tsdb.path=" + data,
                     "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort), "--log.level=warn"},
                    options, error)) {
        return false;
    }
    using namespace std::chrono_literals;
    if (!harness::wait_until([] { return harness::tcp_listening(kPrometheusPort); }, 20000ms)) {
        *error = "prometheus did not listen: " + run->err();
        return false;
    }
    return true;
}

}  // namespace prober_http
