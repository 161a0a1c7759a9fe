// The prober's HTTP side: the metrics at the telemetry path and one burst
// per /probe request, on every listen address. Each address has a listener
// and worker threads of its own; a burst runs through the callback, which
// hands it to the event loop and blocks the worker until it is done.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "prober/metrics_registry.h"
#include "prober/probe_burst.h"
#include "prober/scrape_thread.h"

namespace httplib {
struct Request;
struct Response;
}

using BurstRunner = std::function<BurstResult(const ProbeRequest &)>;

struct HttpSettings {
    std::vector<std::string> listen_addresses;  // as --web.listen-address takes them
    std::string telemetry_path = "/metrics";
    unsigned max_concurrent_probes = 32;
};

// Prometheus sends its scrape timeout in this header.
inline constexpr const char *kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
inline constexpr double kDefaultScrapeTimeoutSeconds = 10.0;

// The time a burst may take: the header's timeout (the default when it is
// absent or not a positive number) less 0.5 s for the answer to travel, or
// less half of it when it is 1 s or shorter.
double burst_deadline_seconds(const std::optional<std::string> &timeout_header);

class HttpServer {
public:
    // `registry` and `run_burst` must outlive the server.
    HttpServer(MetricsRegistry &registry, BurstRunner run_burst);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds every listen address and starts serving; on a failure returns
    // false with one line in `error` and leaves nothing listening.
    bool start(const HttpSettings &settings, std::string *error);
    // Stops every listener and joins its threads; bursts still running are
    // waited for, so the burst callback must still answer by then.
    void stop();
    // The ports bound, in the order of the listen addresses (port 0 binds
    // one the kernel chooses).
    std::vector<uint16_t> ports() const;

    // The modules /probe accepts (after a reload). Thread-safe.
    void set_modules(std::set<std::string> names);

private:
    struct Listener;
    void serve_metrics(const httplib::Request &request, httplib::Response &response);
    void serve_probe(const httplib::Request &request, httplib::Response &response);
    bool module_known(const std::string &name) const;

    MetricsRegistry &registry_;
    BurstRunner run_burst_;
    HttpSettings settings_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<unsigned> probes_running_{0};
    mutable std::mutex modules_mutex_;
    std::set<std::string> modules_;
    ScrapeThread scrapes_;  // after what its exposition reads
};
