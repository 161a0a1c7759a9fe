#include "prober/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <httplib.h>

#include "prober/gzip_body.h"
#include "prober/listen_address.h"
#include "prober/probe_metrics.h"
#include "prober/probe_target.h"

namespace {

constexpr const char *kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *kPlainText = "text/plain; charset=utf-8";
// Workers beyond the probes allowed at once, so that a scrape of the
// metrics and a 503 are served while that many bursts run.
constexpr unsigned kSpareWorkers = 4;
constexpr int kStartWaits = 5000;  // of 1 ms each

void answer_line(httplib::Response &response, int status, const std::string &line) {
    response.status = status;
    response.set_content(line + "\n", kPlainText);
}

// SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
// prober bind the same port without a word. A :PORT listener takes both
// families on one IPv6 socket.
void listener_socket_options(int fd, bool dual_stack) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int domain = 0;
    socklen_t length = sizeof domain;
    if (dual_stack && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6) {
        const int no = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
}

// The library matches a route as a regular expression: the path's dots
// (the only character of a checked path that means something there) are
// escaped.
std::string route_of(const std::string &path) {
    std::string route;
    for (const char c : path) {
        if (c == '.') {
            route += '\\';
        }
        route += c;
    }
    return route;
}

}  // namespace

struct HttpServer::Listener {
    httplib::Server server;
    std::thread thread;
    uint16_t port = 0;
};

double burst_deadline_seconds(const std::optional<std::string> &timeout_header) {
    double timeout = kDefaultScrapeTimeoutSeconds;
    if (timeout_header) {
        double value = 0;
        const std::string &text = *timeout_header;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value) && value > 0) {
            timeout = value;
        }
    }
    return timeout > 1.0 ? timeout - 0.5 : timeout / 2;
}

HttpServer::HttpServer(MetricsRegistry &registry, BurstRunner run_burst)
    : registry_(registry), run_burst_(std::move(run_burst)), scrapes_([this] { return registry_.serialize(); }) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::set_modules(std::set<std::string> names) {
    const std::lock_guard lock(modules_mutex_);
    modules_ = std::move(names);
}

bool HttpServer::module_known(const std::string &name) const {
    const std::lock_guard lock(modules_mutex_);
    return modules_.count(name) != 0;
}

void HttpServer::serve_metrics(const httplib::Request &request, httplib::Response &response) {
    const std::shared_ptr<const ScrapeBody> body =
        scrapes_.build(accepts_gzip(request.get_header_value("Accept-Encoding")));
    if (!body) {
        answer_line(response, 503, "the prober is stopping");
        return;
    }
    response.set_header("Vary", "Accept-Encoding");
    if (body->gzip) {
        response.set_header("Content-Encoding", "gzip");
    }
    // A content provider of known length is sent as it is (the library
    // compresses only bodies it holds itself), from the scrape thread's copy.
    response.set_content_provider(body->octets.size(), kTextFormat,
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                      return sink.write(body->octets.data() + offset, length);
                                  });
}

void HttpServer::serve_probe(const httplib::Request &request, httplib::Response &response) {
    if (!request.has_param("target") || request.get_param_value("target").empty()) {
        answer_line(response, 400, "the target parameter is missing");
        return;
    }
    if (!request.has_param("module")) {
        answer_line(response, 400, "the module parameter is missing");
        return;
    }
    ProbeRequest probe;
    probe.target = request.get_param_value("target");
    probe.module = request.get_param_value("module");
    const auto target = parse_host_and_port(probe.target);
    if (!target) {
        answer_line(response, 400, "target '" + probe.target + "' is not HOST, HOST:PORT or [ADDRESS]:PORT");
        return;
    }
    if (!module_known(probe.module)) {
        answer_line(response, 400, "unknown module '" + probe.module + "'");
        return;
    }
    probe.host = target->host;
    probe.port = target->port;
    const std::optional<std::string> header =
        request.has_header(kScrapeTimeoutHeader)
            ? std::optional<std::string>(request.get_header_value(kScrapeTimeoutHeader))
            : std::nullopt;
    probe.deadline_seconds = burst_deadline_seconds(header);

    // Never queued: one beyond the limit is refused at once.
    if (probes_running_.fetch_add(1) >= settings_.max_concurrent_probes) {
        probes_running_.fetch_sub(1);
        registry_.probe_rejected();
        answer_line(response, 503, "too many probes running at once (--probe.max-concurrent " +
                                       std::to_string(settings_.max_concurrent_probes) + ")");
        return;
    }
    struct Running {
        std::atomic<unsigned> &count;
        ~Running() { count.fetch_sub(1); }
    } running{probes_running_};
    const BurstResult result = run_burst_(probe);
    response.set_content(render_probe_result(result), kTextFormat);
}

bool HttpServer::start(const HttpSettings &settings, std::string *error) {
    stop();
    settings_ = settings;
    const unsigned workers = settings.max_concurrent_probes + kSpareWorkers;
    for (const std::string &text : settings.listen_addresses) {
        const auto address = parse_listen_address(text);
        if (!address) {
            *error = "--web.listen-address " + text + ": not HOST:PORT, [ADDRESS]:PORT or :PORT";
            stop();
            return false;
        }
        auto listener = std::make_unique<Listener>();
        httplib::Server &server = listener->server;
        const bool every_address = address->host.empty();
        server.set_socket_options([every_address](int fd) { listener_socket_options(fd, every_address); });
        server.new_task_queue = [workers] { return std::make_unique<httplib::ThreadPool>(workers).release(); };
        server.Get(route_of(settings.telemetry_path), [this](const httplib::Request &request, httplib::Response &response) {
            serve_metrics(request, response);
        });
        server.Get("/probe", [this](const httplib::Request &request, httplib::Response &response) {
            serve_probe(request, response);
        });
        const std::string path = settings.telemetry_path;
        server.Get("/", [path](const httplib::Request &, httplib::Response &response) {
            response.set_content("pathecho-prober: metrics at " + path +
                                     ", one burst at /probe?target=HOST&module=NAME\n",
                                 kPlainText);
        });
        errno = 0;
        bool bound = false;
        // :PORT is every address of both families, or of IPv4 alone where
        // the kernel has no IPv6.
        for (const char *host : every_address ? std::vector<const char *>{"::", "0.0.0.0"}
                                              : std::vector<const char *>{address->host.c_str()}) {
            if (address->port == 0) {
                const int port = server.bind_to_any_port(host);
                bound = port > 0;
                listener->port = static_cast<uint16_t>(bound ? port : 0);
            } else {
                bound = server.bind_to_port(host, address->port);
                listener->port = address->port;
            }
            if (bound) {
                break;
            }
        }
        if (!bound) {
            *error = "cannot listen on " + text + ": " + (errno != 0 ? strerror(errno) : "no such address");
            stop();
            return false;
        }
        listeners_.push_back(std::move(listener));
    }
    for (const auto &listener : listeners_) {
        listener->thread = std::thread([server = &listener->server] { server->listen_after_bind(); });
    }
    // The library's stop() does nothing to a server whose thread has not
    // begun to accept yet, so start() returns once every one has.
    for (const auto &listener : listeners_) {
        for (int wait = 0; !listener->server.is_running() && wait < kStartWaits; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

void HttpServer::stop() {
    for (const auto &listener : listeners_) {
        listener->server.stop();
        if (listener->thread.joinable()) {
            listener->thread.join();
        }
    }
    listeners_.clear();
}

std::vector<uint16_t> HttpServer::ports() const {
    std::vector<uint16_t> ports;
    for (const auto &listener : listeners_) {
        ports.push_back(listener->port);
    }
    return ports;
}
