// The prober's HTTP side: the metrics at the telemetry path, one burst per
// /probe request, the lifecycle paths (/-/healthy, /-/ready, POST
// /-/reload) and the page at /, on every listen address, over TLS and
// behind basic auth where the web config asks. Each address has a listener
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

#include "prober/basic_auth.h"
#include "prober/log.h"
#include "prober/metrics_registry.h"
#include "prober/probe_burst.h"
#include "prober/scrape_thread.h"
#include "prober/target_allow_list.h"
#include "prober/tls_identity.h"
#include "prober/web_config.h"

namespace httplib {
struct Request;
struct Response;
}

using BurstRunner = std::function<BurstResult(const ProbeRequest &)>;
// Reloads the configuration; false with one line in `error` when the
// running one is kept.
using Reloader = std::function<bool(std::string *error)>;
// The page at /, in HTML.
using PageWriter = std::function<std::string()>;

struct HttpSettings {
    std::vector<std::string> listen_addresses;  // as --web.listen-address takes them
    std::string telemetry_path = "/metrics";
    unsigned max_concurrent_probes = 32;
    std::optional<TlsSettings> tls;             // absent: plain HTTP
    bool enable_lifecycle = false;              // POST /-/reload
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

    // Binds every listen address and starts serving; on a failure (an
    // address, or the TLS certificate or key) returns false with one line
    // in `error` and leaves nothing listening.
    bool start(const HttpSettings &settings, std::string *error);
    // Stops every listener and joins its threads; bursts still running are
    // waited for, so the burst callback must still answer by then.
    void stop();
    // The ports bound, in the order of the listen addresses (port 0 binds
    // one the kernel chooses).
    std::vector<uint16_t> ports() const;

    // What may change at a reload. Thread-safe.
    void set_modules(std::set<std::string> names);       // the modules /probe accepts
    void set_users(std::map<std::string, std::string> users);  // basic auth; none: open
    void set_allowed_targets(std::optional<TargetAllowList> allowed);  // absent: any target
    // Reads the TLS certificate and key again (a renewed certificate): the
    // handshakes from now on show them. False with one line in `error` when
    // they do not load; the ones before are kept then.
    bool reload_tls(const TlsSettings &tls, std::string *error);

    // Set before start(): the reload of POST /-/reload, the page at /, and
    // where the probes' failures are logged (at debug).
    void set_reloader(Reloader reload) { reload_ = std::move(reload); }
    void set_page(PageWriter page) { page_ = std::move(page); }
    void set_logger(const Logger *logger) { logger_ = logger; }
    // /-/ready answers 200 once this is true (the targets are running).
    void set_ready(bool ready) { ready_ = ready; }

private:
    struct Listener;
    bool authorized(const httplib::Request &request, httplib::Response &response) const;
    void serve_metrics(const httplib::Request &request, httplib::Response &response);
    // A large body made on the scrape thread (`write`; empty: the exposition)
    // and sent as it is, gzip-compressed where the client accepts it.
    void send_body(const httplib::Request &request, httplib::Response &response, const char *content_type,
                   std::function<void(std::string *)> write);
    void serve_probe(const httplib::Request &request, httplib::Response &response);
    void serve_reload(httplib::Response &response);
    bool module_known(const std::string &name) const;
    bool target_allowed(const std::string &host) const;

    MetricsRegistry &registry_;
    BurstRunner run_burst_;
    Reloader reload_;
    PageWriter page_;
    const Logger *logger_ = nullptr;
    std::atomic<bool> ready_{false};
    HttpSettings settings_;
    TlsIdentity tls_identity_;  // before the listeners, whose TLS contexts use it
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<unsigned> probes_running_{0};
    mutable std::mutex modules_mutex_;  // and what else a reload changes
    std::set<std::string> modules_;
    std::shared_ptr<const BasicAuth> auth_ = std::make_shared<BasicAuth>(std::map<std::string, std::string>{});
    std::optional<TargetAllowList> allowed_;
    std::mutex reload_mutex_;  // one POST /-/reload at a time
    ScrapeThread scrapes_;  // after what its exposition reads
};
