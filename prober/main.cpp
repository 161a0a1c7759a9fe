// pathecho-prober: continuous TWAMP and STAMP measurement of many targets,
// and one burst per /probe request, exported to Prometheus.
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/version.h"
#include "prober/background_worker.h"
#include "prober/config.h"
#include "prober/core_context.h"
#include "prober/descriptor_limit.h"
#include "prober/event_loop.h"
#include "prober/file_watch.h"
#include "prober/http_server.h"
#include "prober/listen_address.h"
#include "prober/log.h"
#include "prober/loop_inbox.h"
#include "prober/metrics_registry.h"
#include "prober/options.h"
#include "prober/probe_runner.h"
#include "prober/signals.h"
#include "prober/status_page.h"
#include "prober/target_plans.h"
#include "prober/target_set.h"
#include "prober/web_config.h"

namespace {

// Look-ups and key derivations that may run at once.
constexpr int kWorkerThreads = 4;
// How long POST /-/reload waits for the loop to do it.
constexpr auto kReloadWait = std::chrono::seconds(30);
// A target file's changes come in bursts (write, rename): one reload a
// moment after the first.
constexpr auto kTargetFileSettle = std::chrono::milliseconds(500);

// Wall-clock time, for the reload metric; the event loop's steady clock has no relation to
// calendar time.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<Config> load(const ProberOptions &options, std::string *error) {
    if (options.config_file.empty()) {
        return config_from_hosts(options.hosts, error);
    }
    // systemd sets this variable for a service that is given credentials. When it is unset, an
    // empty string is passed on instead of a null pointer.
    const char *credentials = getenv("CREDENTIALS_DIRECTORY");
    return load_config_file(options.config_file, credentials != nullptr ? credentials : "", error);
}

std::optional<TargetAllowList> allow_list_of(const Config &config) {
    if (!config.probe.allowed_targets) {
        return std::nullopt;
    }
    TargetAllowList list;
    for (const std::string &entry : *config.probe.allowed_targets) {
        list.add(entry);  // checked when the file was read
    }
    return list;
}

std::optional<WebConfig> load_web(const ProberOptions &options, std::string *error) {
    return options.web_config_file.empty() ? std::optional<WebConfig>(WebConfig{})
                                           : load_web_config(options.web_config_file, error);
}

bool loopback_only(const std::string &listen_address) {
    const auto address = parse_listen_address(listen_address);
    if (!address || address->host.empty()) {
        return false;
    }
    return address->host == "localhost" || address->host == "::1" || address->host.starts_with("127.");
}

// The HTTP server gets its own copy of the names, so that its check of a module need not read
// `current` while a reload replaces it.
std::set<std::string> module_names(const Config &config) {
    std::set<std::string> names;
    for (const auto &[name, module] : config.modules) {
        names.insert(name);
    }
    return names;
}

// After the loop's stop: the HTTP threads are joined while the loop goes on
// serving its inbox, so that a /probe handed over during the stop is
// answered (the closed runner refuses it at once) rather than waited for
// until its deadline; the passes also release the bursts and set-ups that
// ended in the stop's own pass, while everything they use still exists.
void stop_serving(EventLoop &loop, HttpServer &http) {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        http.stop();
        stopped = true;
    });
    while (!stopped) {
        loop.run_once(std::chrono::milliseconds(10));
    }
    stopper.join();
    loop.run_once(std::chrono::milliseconds(0));
}

}  // namespace

int main(int argc, char **argv) {
    const char *progname = argv[0];
    if (const char *slash = strrchr(progname, '/')) {
        progname = slash + 1;
    }
    ProberOptions options;
    std::string error;
    switch (parse_options(argc, argv, &options, &error)) {
    case OptionsResult::kHelp:
        print_help(stdout, progname);
        return 0;
    case OptionsResult::kVersion:
        printf("%s %s\n", progname, kPathechoVersion);
        return 0;
    case OptionsResult::kRefused:
        fprintf(stderr, "%s: %s\n", progname, error.c_str());
        return 1;
    case OptionsResult::kRun:
        break;
    }
    if (getuid() == 0) {
        fprintf(stderr, "%s should not be run as root\n", progname);
        return 1;
    }
    // Before any thread starts, so that every thread inherits the mask.
    unique_fd signals = block_and_open_signals();
    if (!signals.valid()) {
        fprintf(stderr, "%s: signalfd: %s\n", progname, strerror(errno));
        return 1;
    }
    raise_descriptor_limit();

    std::optional<Config> config = load(options, &error);
    std::optional<std::vector<PlannedTarget>> plans;
    if (config) {
        plans = plans_of(*config, &error);
    }
    std::optional<WebConfig> web;
    if (config && plans) {
        web = load_web(options, &error);
    }
    if (!config || !plans || !web) {
        fprintf(stderr, "%s: %s\n", progname, error.c_str());
        return 1;
    }
    Config current = std::move(*config);
    const Logger logger(options.log_level, options.log_format);

    MetricsRegistry registry;
    EventLoop loop;
    LoopInbox inbox(loop);
    if (!loop.valid() || !inbox.valid()) {
        fprintf(stderr, "%s: epoll or eventfd: %s\n", progname, strerror(errno));
        return 1;
    }
    BackgroundWorker worker(inbox, kWorkerThreads);
    CoreContext context{loop, worker};
    context.send_lag = [&registry](double seconds) { registry.observe_send_lag(seconds); };
    context.log = [&logger](const std::string &msg, const CoreContext::LogFields &fields) { logger.warn(msg, fields); };
    context.debug = [&logger](const std::string &msg, const CoreContext::LogFields &fields) {
        logger.debug(msg, fields);
    };
    TargetSet targets(context, registry);
    StatusBoard board;
    targets.set_board(&board);
    ProbeRunner probes(context, inbox,
                       [&](const std::string &name, const std::string &host, uint16_t port) -> std::optional<BurstPlan> {
                           const auto module = current.modules.find(name);
                           if (module == current.modules.end()) {
                               return std::nullopt;
                           }
                           std::string why;
                           std::optional<BurstPlan> plan = burst_plan_of(module->second, host, port, &why);
                           if (!plan) {
                               context.log("probe refused", {{"module", name}, {"reason", why}});
                           }
                           return plan;
                       });
    HttpServer http(registry, [&probes](const ProbeRequest &request) { return probes.run(request); });
    http.set_modules(module_names(current));
    http.set_users(web->users);
    http.set_allowed_targets(allow_list_of(current));
    http.set_logger(&logger);
    // The page's debug links use the first module; a reload may change it.
    std::mutex page_mutex;
    std::string page_module = current.modules.empty() ? "" : current.modules.begin()->first;
    http.set_page([&board, &options, &page_mutex, &page_module] {
        PageLinks links;
        links.telemetry_path = options.telemetry_path;
        {
            const std::lock_guard lock(page_mutex);
            links.probe_module = page_module;
        }
        const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        return status_page_html(board.views(), links, minute);
    });
    HttpSettings http_settings;
    http_settings.listen_addresses = options.listen_addresses;
    if (http_settings.listen_addresses.empty()) {
        http_settings.listen_addresses.push_back(kDefaultListenAddress);
    }
    http_settings.telemetry_path = options.telemetry_path;
    http_settings.max_concurrent_probes = options.max_concurrent_probes;
    http_settings.tls = web->tls;
    http_settings.enable_lifecycle = options.enable_lifecycle;

    // target_files: read again when one changes (watched below).
    FileWatch target_files;
    // SIGHUP and POST /-/reload: the files again; a file that does not load
    // leaves the running configuration as it is. TLS settings are read at
    // the start only.
    // Set by the stop: the loop goes on serving its inbox while the HTTP
    // threads end, and a reload handed over then starts nothing.
    bool stopping = false;
    auto reload = [&](std::string *error) {
        if (stopping) {
            *error = "the prober is stopping";
            return false;
        }
        std::string why;
        std::optional<Config> next = options.config_file.empty() ? std::optional<Config>(current) : load(options, &why);
        std::optional<std::vector<PlannedTarget>> next_plans;
        std::optional<WebConfig> next_web;
        if (next) {
            next_plans = plans_of(*next, &why);
        }
        if (next && next_plans) {
            next_web = load_web(options, &why);
        }
        if (!next || !next_plans || !next_web) {
            logger.error("reload refused, the running configuration is kept", {{"err", why}});
            registry.config_reloaded(false, unix_now());
            *error = why;
            return false;
        }
        // The certificate and key are read again (a renewed certificate);
        // the other TLS settings are the start's.
        if (web->tls && next_web->tls) {
            if (!http.reload_tls(*next_web->tls, &why)) {
                logger.error("reload refused, the running configuration is kept", {{"err", why}});
                registry.config_reloaded(false, unix_now());
                *error = why;
                return false;
            }
            TlsSettings started = *web->tls;
            started.cert_file = next_web->tls->cert_file;
            started.key_file = next_web->tls->key_file;
            if (started != *next_web->tls) {
                logger.warn("TLS settings other than cert_file and key_file take effect at the next start",
                            {{"file", options.web_config_file}});
            }
        } else if (next_web->tls.has_value() != web->tls.has_value()) {
            logger.warn("TLS is turned on or off at the next start", {{"file", options.web_config_file}});
        }
        targets.apply(std::move(*next_plans));
        current = std::move(*next);
        http.set_modules(module_names(current));
        http.set_users(next_web->users);
        http.set_allowed_targets(allow_list_of(current));
        {
            const std::lock_guard lock(page_mutex);
            page_module = current.modules.empty() ? "" : current.modules.begin()->first;
        }
        registry.config_reloaded(true, unix_now());
        if (target_files.valid()) {
            target_files.watch(current.target_files);
        }
        logger.info("reloaded", {{"targets", std::to_string(current.targets.size())}});
        return true;
    };
    // From an HTTP thread: the reload runs on the loop, which owns the targets.
    http.set_reloader([&](std::string *error) {
        auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        std::future<std::pair<bool, std::string>> answer = done->get_future();
        inbox.post([&reload, done] {
            std::string why;
            const bool ok = reload(&why);
            done->set_value({ok, why});
        });
        if (answer.wait_for(kReloadWait) != std::future_status::ready) {
            *error = "the prober is busy or stopping";
            return false;
        }
        const auto [ok, why] = answer.get();
        *error = why;
        return ok;
    });
    if (!http.start(http_settings, &error)) {
        fprintf(stderr, "%s: %s\n", progname, error.c_str());
        return 1;
    }
    targets.apply(std::move(*plans));
    registry.config_reloaded(true, unix_now());
    http.set_ready(true);
    std::string addresses;
    bool open_listener = false;
    for (const std::string &address : http_settings.listen_addresses) {
        addresses += (addresses.empty() ? "" : " ") + address;
        open_listener = open_listener || !loopback_only(address);
    }
    logger.info("started", {{"version", kPathechoVersion},
                            {"targets", std::to_string(current.targets.size())},
                            {"metrics", options.telemetry_path},
                            {"listen", addresses},
                            {"tls", web->tls ? "on" : "off"},
                            {"basic_auth", web->users.empty() ? "off" : "on"}});
    if (!current.modules.empty() && !current.probe.allowed_targets && open_listener) {
        logger.warn("/probe sends packets to any target it is asked for, on a listener that is not loopback; "
                    "list the targets it may measure under probe: allowed_targets");
    }

    std::optional<EventLoop::TimerId> file_reload;
    if (target_files.valid()) {
        if (!target_files.watch(current.target_files)) {
            logger.warn("a directory of target_files cannot be watched", {{"err", strerror(errno)}});
        }
        loop.watch(target_files.fd(), EPOLLIN, [&](uint32_t) {
            if (target_files.drain() && !file_reload) {
                file_reload = loop.add_timer(EventLoop::Clock::now() + kTargetFileSettle, [&] {
                    file_reload.reset();
                    std::string why;
                    logger.info("a target file changed: reloading");
                    reload(&why);
                });
            }
        });
    }
    loop.watch(signals.get(), EPOLLIN, [&](uint32_t) {
        for (SignalRequest request; (request = read_signal(signals.get())) != SignalRequest::kNone;) {
            if (request == SignalRequest::kReload) {
                std::string why;
                reload(&why);
            } else {
                if (file_reload) {
                    loop.cancel(*file_reload);
                    file_reload.reset();
                }
                // Every burst answers, every TWAMP session gets its StopSessions;
                // signals after this one are left unread (the stop is under way).
                stopping = true;
                loop.unwatch(signals.get());
                probes.close();
                targets.clear();
                loop.stop();
                return;
            }
        }
    });
    if (!loop.run()) {
        logger.error("epoll_wait failed", {{"err", strerror(errno)}});
        return 1;
    }
    stop_serving(loop, http);
    logger.info("stopped");
    return 0;
}
