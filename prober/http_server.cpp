/*
 * Runs one library server per listen address, each with an accepting thread and a worker pool, all
 * sharing this object's state. A request first meets the pre-routing handler, which checks basic
 * auth and answers reloads, and then its route. The metrics and the page are built through
 * scrapes_, while a probe runs the burst callback on its worker and counts against one limit for
 * all listeners. What a reload changes is guarded by modules_mutex_; settings_ is written in
 * start() after stop() has joined the threads, so handlers read it without a lock.
 */
#include "prober/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "prober/gzip_body.h"
#include "prober/listen_address.h"
#include "prober/probe_metrics.h"
#include "prober/probe_query.h"

namespace {

constexpr const char *kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *kPlainText = "text/plain; charset=utf-8";
// Workers beyond the probes allowed at once, so that a scrape of the
// metrics and a 503 are served while that many bursts run.
constexpr unsigned kSpareWorkers = 4;
constexpr int kStartWaits = 5000;  // of 1 ms each

constexpr const char *kHtml = "text/html; charset=utf-8";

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
    // "/a.b" becomes "/a\.b", which no longer matches "/axb".
    std::string route;
    for (const char c : path) {
        if (c == '.') {
            route += '\\';
        }
        route += c;
    }
    return route;
}

// OpenSSL's queued errors as one line.
std::string openssl_errors() {
    std::string text;
    // ERR_get_error takes each entry off the calling thread's queue, so the queue is empty
    // afterwards and a second call in a row gives "unknown error".
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text.empty() ? "unknown error" : text;
}

// A certificate the client shows is taken as it is, not checked (the
// policies that ask for one without verifying it).
int accept_any_certificate(int, X509_STORE_CTX *) { return 1; }

// The TLS side of every listener: the certificate chain and key, the
// versions, and what is asked of clients' certificates.
// The certificate and key come from `identity` at each handshake.
bool set_up_tls(SSL_CTX &context, const TlsSettings &tls, TlsIdentity &identity, std::string *error) {
    SSL_CTX *ctx = &context;
    // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as the
    // reason for a failure here.
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, tls.min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, tls.max_version) != 1) {
        *error = "TLS versions: " + openssl_errors();
        return false;
    }
    identity.attach(ctx);
    if (!tls.client_ca_file.empty()) {
        // The file is read twice for two uses: the names are sent to clients as a hint which
        // certificate to pick, and the verify locations are what a certificate is checked against.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(ctx, tls.client_ca_file.c_str(), nullptr) != 1) {
            if (names != nullptr) {
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            }
            *error = tls.client_ca_file + ": " + openssl_errors();
            return false;
        }
        // The context takes ownership of `names` here, so only the failure branch above frees
        // them.
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    // SSL_VERIFY_PEER asks for a certificate but lets a client without one go on;
    // FAIL_IF_NO_PEER_CERT ends that handshake. A null callback leaves OpenSSL's own chain check
    // in force, while accept_any_certificate overrides its result.
    switch (tls.client_auth) {
    case ClientAuth::kNone:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        break;
    case ClientAuth::kRequest:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate);
        break;
    case ClientAuth::kRequireAny:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
        break;
    case ClientAuth::kVerifyIfGiven:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        break;
    case ClientAuth::kRequireAndVerify:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    return true;
}

std::unique_ptr<httplib::Server> make_server(const std::optional<TlsSettings> &tls, TlsIdentity &identity,
                                             std::string *error) {
    if (!tls) {
        return std::make_unique<httplib::Server>();
    }
    std::string why;
    // The callback runs inside the constructor, so capturing the local `why` and the parameters by
    // reference is sound. `why` stays empty if the context could not even be created, and
    // OpenSSL's queue is read instead.
    auto server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX &context) { return set_up_tls(context, *tls, identity, &why); });
    if (!server->is_valid()) {
        *error = "TLS: " + (why.empty() ? openssl_errors() : why);
        return nullptr;
    }
    return server;
}

}  // namespace

// Defined here so that users of the header need not include the HTTP library. The thread must be
// joined before a Listener is destroyed, since destroying a joinable std::thread ends the process;
// stop() sees to that.
struct HttpServer::Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;
};

double burst_deadline_seconds(const std::optional<std::string> &timeout_header) {
    double timeout = kDefaultScrapeTimeoutSeconds;
    if (timeout_header) {
        double value = 0;
        const std::string &text = *timeout_header;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole header has to be a number: "5s" leaves `end` before the last character and
        // keeps the default. from_chars also reads "inf" and "nan", which isfinite turns away.
        if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value) && value > 0) {
            timeout = value;
        }
    }
    // 10 s gives 9.5 and 1.2 s gives 0.7, but 1 s gives 0.5 and 0.4 s gives 0.2: subtracting 0.5
    // from a short timeout would leave nothing or less.
    return timeout > 1.0 ? timeout - 0.5 : timeout / 2;
}

HttpServer::HttpServer(MetricsRegistry &registry, BurstRunner run_burst)
    : registry_(registry), run_burst_(std::move(run_burst)), scrapes_([this](std::string *out) { registry_.write_exposition(out); }) {}

// Stops the threads while the members their handlers use still exist; member destruction begins
// only after this body.
HttpServer::~HttpServer() { stop(); }

void HttpServer::set_modules(std::set<std::string> names) {
    const std::lock_guard lock(modules_mutex_);
    modules_ = std::move(names);
}

void HttpServer::set_users(std::map<std::string, std::string> users) {
    // Built before the lock is taken, so requests wait only for the pointer to be swapped.
    auto auth = std::make_shared<const BasicAuth>(std::move(users));
    const std::lock_guard lock(modules_mutex_);
    auth_ = std::move(auth);
}

void HttpServer::set_allowed_targets(std::optional<TargetAllowList> allowed) {
    const std::lock_guard lock(modules_mutex_);
    allowed_ = std::move(allowed);
}

bool HttpServer::target_allowed(const std::string &host) const {
    // Held during the look-up as well, because the list is stored by value and a reload could
    // replace it in the middle.
    const std::lock_guard lock(modules_mutex_);
    return !allowed_ || allowed_->allows(host);
}

bool HttpServer::authorized(const httplib::Request &request, httplib::Response &response) const {
    // The copied pointer keeps this set of users alive if a reload replaces it, so the password
    // check can run without the lock and does not hold up other requests.
    std::shared_ptr<const BasicAuth> auth;
    {
        const std::lock_guard lock(modules_mutex_);
        auth = auth_;
    }
    if (auth->open() || auth->check(request.get_header_value("Authorization"))) {
        return true;
    }
    // The refusal is filled in here; a caller that gets false has only to stop.
    response.set_header("WWW-Authenticate", "Basic realm=\"pathecho-prober\", charset=\"UTF-8\"");
    answer_line(response, 401, "Unauthorized");
    return false;
}

void HttpServer::serve_reload(httplib::Response &response) {
    if (!settings_.enable_lifecycle) {
        answer_line(response, 403, "Lifecycle API is not enabled.");
        return;
    }
    // A second reload waits here on its worker and then runs in full. modules_mutex_ is not held,
    // so the reloader can call the setters that lock it without a deadlock.
    const std::lock_guard lock(reload_mutex_);
    std::string error;
    if (!reload_ || !reload_(&error)) {
        answer_line(response, 500, "failed to reload config: " + (reload_ ? error : std::string("no reloader")));
        return;
    }
    answer_line(response, 200, "reloaded");
}

bool HttpServer::module_known(const std::string &name) const {
    const std::lock_guard lock(modules_mutex_);
    return modules_.count(name) != 0;
}

void HttpServer::serve_metrics(const httplib::Request &request, httplib::Response &response) {
    send_body(request, response, kTextFormat, {});
}

void HttpServer::send_body(const httplib::Request &request, httplib::Response &response, const char *content_type,
                           std::function<void(std::string *)> write) {
    // Blocks this worker until the body is there. Null means that none was made, and is answered
    // with 503.
    const std::shared_ptr<const ScrapeBody> body =
        scrapes_.build(accepts_gzip(request.get_header_value("Accept-Encoding")), std::move(write));
    if (!body) {
        answer_line(response, 503, "the prober is stopping");
        return;
    }
    // Set on the uncompressed answer too, so that a cache does not hand one client's encoding to
    // another that asked differently.
    response.set_header("Vary", "Accept-Encoding");
    if (body->gzip) {
        response.set_header("Content-Encoding", "gzip");
    }
    // A content provider of known length is sent as it is (the library
    // compresses only bodies it holds itself), from the scrape thread's copy.
    response.set_content_provider(body->octets.size(), content_type,
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                      return sink.write(body->octets.data() + offset, length);
                                  });
}

void HttpServer::serve_probe(const httplib::Request &request, httplib::Response &response) {
    // The module check takes and releases modules_mutex_ inside the callback, so no lock is held
    // while the burst runs.
    ProbeQuery query = probe_query_of(request.params, [this](const std::string &name) { return module_known(name); });
    if (!query.request) {
        answer_line(response, 400, query.refusal);
        return;
    }
    ProbeRequest probe = std::move(*query.request);
    // Comes before the slot is taken, so a refused target does not use up one of the concurrent
    // probes.
    if (!target_allowed(probe.host)) {
        registry_.probe_refused("target_not_allowed");
        if (logger_ != nullptr) {
            logger_->debug("probe refused", {{"target", probe.target}, {"module", probe.module},
                                              {"reason", "target_not_allowed"}});
        }
        answer_line(response, 403, "target '" + probe.target + "' is not in probe: allowed_targets");
        return;
    }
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
    // Gives the slot back on every way out from here, an exception in the burst included. It is
    // made only after the refusal above, which has already undone its own increment.
    struct Running {
        std::atomic<unsigned> &count;
        ~Running() { count.fetch_sub(1); }
    } running{probes_running_};
    // Blocks this worker until the burst is over; worker pools are sized for that in start().
    const BurstResult result = run_burst_(probe);
    // The level is asked first so that the lines are joined only when they will be written.
    if (!result.success && logger_ != nullptr && logger_->enabled(LogLevel::kDebug)) {
        std::string lines;
        for (const std::string &line : result.log) {
            lines += (lines.empty() ? "" : "; ") + line;
        }
        logger_->debug("probe failed", {{"target", probe.target}, {"module", probe.module}, {"log", lines}});
    }
    // As Prometheus's probing exporters answer debug=true: the probe's own
    // log, then the metrics a scrape would have had.
    if (request.get_param_value("debug") == "true") {
        // The answer is plain text with status 200 even when the burst failed; the log tells why.
        std::string text = "Logs for the probe:\n";
        for (const std::string &line : result.log) {
            text += line + "\n";
        }
        text += "\n\nMetrics that would have been returned:\n" + render_probe_result(result);
        response.set_content(text, kPlainText);
        return;
    }
    response.set_content(render_probe_result(result), kTextFormat);
}

bool HttpServer::reload_tls(const TlsSettings &tls, std::string *error) {
    // Every listener's TLS context was attached to this one identity, so a single load serves them
    // all and none has to be restarted.
    return tls_identity_.load(tls.cert_file, tls.key_file, error);
}

// Works in three passes: every address is set up and bound, then the accepting threads are
// started, then each is waited for. No request is served until all addresses are bound, so one bad
// address fails the whole start before any handler has run.
bool HttpServer::start(const HttpSettings &settings, std::string *error) {
    // Allows a second start(), and joins the old threads before settings_, which their handlers
    // read, is overwritten.
    stop();
    settings_ = settings;
    if (settings.tls && !tls_identity_.load(settings.tls->cert_file, settings.tls->key_file, error)) {
        *error = "TLS: " + *error;
        return false;
    }
    // Per listener: the default 32 probes give 36 workers each, so two addresses have 72, while
    // probes_running_ still caps the bursts of both together at 32.
    const unsigned workers = settings.max_concurrent_probes + kSpareWorkers;
    for (const std::string &text : settings.listen_addresses) {
        const auto address = parse_listen_address(text);
        if (!address) {
            *error = "--web.listen-address " + text + ": not HOST:PORT, [ADDRESS]:PORT or :PORT";
            stop();
            return false;
        }
        auto listener = std::make_unique<Listener>();
        listener->server = make_server(settings.tls, tls_identity_, error);
        if (!listener->server) {
            stop();
            return false;
        }
        httplib::Server &server = *listener->server;
        const bool every_address = address->host.empty();
        server.set_socket_options([every_address](int fd) { listener_socket_options(fd, every_address); });
        // The library wants a raw pointer here and deletes the pool itself, hence the release().
        server.new_task_queue = [workers] { return std::make_unique<httplib::ThreadPool>(workers).release(); };
        server.Get(route_of(settings.telemetry_path), [this](const httplib::Request &request, httplib::Response &response) {
            serve_metrics(request, response);
        });
        server.Get("/probe", [this](const httplib::Request &request, httplib::Response &response) {
            serve_probe(request, response);
        });
        // Basic auth before any route, as the toolkit guards every path.
        // The reload is answered here too: a POST without a body (curl -X
        // POST) would otherwise wait for one that never comes.
        server.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
            // Handled ends the request with the response already filled in, so no route sees an
            // unauthorized one.
            if (!authorized(request, response)) {
                return httplib::Server::HandlerResponse::Handled;
            }
            if (request.path == "/-/reload") {
                if (request.method == "POST" || request.method == "PUT") {
                    serve_reload(response);
                } else {
                    answer_line(response, 405, "Only POST or PUT requests allowed.");
                }
                // A body that did come has not been read at this point, so the client is told not
                // to send another request on this connection.
                response.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/-/healthy", [](const httplib::Request &, httplib::Response &response) {
            answer_line(response, 200, "Healthy.");
        });
        server.Get("/-/ready", [this](const httplib::Request &, httplib::Response &response) {
            answer_line(response, ready_ ? 200 : 503, ready_ ? "Ready." : "Not ready: the targets are starting.");
        });
        // Copied because `settings` belongs to start()'s caller and may be gone when a request
        // comes.
        const std::string path = settings.telemetry_path;
        server.Get("/", [this, path](const httplib::Request &request, httplib::Response &response) {
            if (!page_) {
                response.set_content("pathecho-prober: metrics at " + path +
                                         ", one burst at /probe?target=HOST&module=NAME\n",
                                     kPlainText);
                return;
            }
            // Megabytes at a thousand targets: made on the scrape thread too.
            send_body(request, response, kHtml, [this](std::string *out) { *out += page_(); });
        });
        // Cleared so that an old value is not reported: if binding fails with errno still 0, no
        // system call gave a reason and the message says "no such address".
        errno = 0;
        bool bound = false;
        // :PORT is every address of both families, or of IPv4 alone where
        // the kernel has no IPv6.
        for (const char *host : every_address ? std::vector<const char *>{"::", "0.0.0.0"}
                                              : std::vector<const char *>{address->host.c_str()}) {
            // For port 0 the library returns the port the kernel picked, or a value not above 0 on
            // failure; ports() hands it out.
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
        // The raw pointer stays good because stop() joins the thread before it destroys the
        // server.
        listener->thread = std::thread([server = listener->server.get()] { server->listen_after_bind(); });
    }
    // The library's stop() does nothing to a server whose thread has not
    // begun to accept yet, so start() returns once every one has.
    for (const auto &listener : listeners_) {
        // At most 5000 waits of 1 ms or a little more for each listener, so a thread that does not
        // get going cannot block the caller for ever.
        for (int wait = 0; !listener->server->is_running() && wait < kStartWaits; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Called again, or after a start() that bound nothing, it finds an empty list and does nothing. It
// must not be called from a request handler, which would then wait for its own worker to end.
void HttpServer::stop() {
    for (const auto &listener : listeners_) {
        listener->server->stop();
        // A start() that failed at a later address leaves listeners whose threads were not
        // started, and joining those would throw.
        if (listener->thread.joinable()) {
            listener->thread.join();
        }
    }
    listeners_.clear();
}

// Empty before start() and after stop(). It takes no lock, so it must not run at the same time as
// either.
std::vector<uint16_t> HttpServer::ports() const {
    std::vector<uint16_t> ports;
    for (const auto &listener : listeners_) {
        ports.push_back(listener->port);
    }
    return ports;
}
