// pathecho-prober: continuous TWAMP and STAMP measurement of many targets,
// and one burst per /probe request, exported to Prometheus.
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "common/version.h"
#include "prober/background_worker.h"
#include "prober/config.h"
#include "prober/core_context.h"
#include "prober/descriptor_limit.h"
#include "prober/event_loop.h"
#include "prober/http_server.h"
#include "prober/loop_inbox.h"
#include "prober/metrics_registry.h"
#include "prober/options.h"
#include "prober/probe_runner.h"
#include "prober/signals.h"
#include "prober/target_plans.h"
#include "prober/target_set.h"

namespace {

// Look-ups and key derivations that may run at once.
constexpr int kWorkerThreads = 4;

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<Config> load(const ProberOptions &options, std::string *error) {
    if (options.config_file.empty()) {
        return config_from_hosts(options.hosts, error);
    }
    const char *credentials = getenv("CREDENTIALS_DIRECTORY");
    return load_config_file(options.config_file, credentials != nullptr ? credentials : "", error);
}

std::set<std::string> module_names(const Config &config) {
    std::set<std::string> names;
    for (const auto &[name, module] : config.modules) {
        names.insert(name);
    }
    return names;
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
    if (!config || !plans) {
        fprintf(stderr, "%s: %s\n", progname, error.c_str());
        return 1;
    }
    Config current = std::move(*config);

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
    context.log = [&](const std::string &line) {
        if (options.log_level <= LogLevel::kWarn) {
            fprintf(stderr, "%s: %s\n", progname, line.c_str());
        }
    };
    TargetSet targets(context, registry);
    ProbeRunner probes(context, inbox,
                       [&](const std::string &name, const std::string &host, uint16_t port) -> std::optional<BurstPlan> {
                           const auto module = current.modules.find(name);
                           if (module == current.modules.end()) {
                               return std::nullopt;
                           }
                           std::string why;
                           std::optional<BurstPlan> plan = burst_plan_of(module->second, host, port, &why);
                           if (!plan) {
                               context.log("probe: " + why);
                           }
                           return plan;
                       });
    HttpServer http(registry, [&probes](const ProbeRequest &request) { return probes.run(request); });
    http.set_modules(module_names(current));
    HttpSettings http_settings;
    http_settings.listen_addresses = options.listen_addresses;
    if (http_settings.listen_addresses.empty()) {
        http_settings.listen_addresses.push_back(kDefaultListenAddress);
    }
    http_settings.telemetry_path = options.telemetry_path;
    http_settings.max_concurrent_probes = options.max_concurrent_probes;
    if (!http.start(http_settings, &error)) {
        fprintf(stderr, "%s: %s\n", progname, error.c_str());
        return 1;
    }
    targets.apply(std::move(*plans));
    registry.config_reloaded(true, unix_now());
    if (options.log_level <= LogLevel::kInfo) {
        fprintf(stderr, "%s: %zu targets; metrics at %s on", progname, current.targets.size(),
                options.telemetry_path.c_str());
        for (const std::string &address : http_settings.listen_addresses) {
            fprintf(stderr, " %s", address.c_str());
        }
        fprintf(stderr, "\n");
    }

    // SIGHUP: the file again; a file that does not load leaves the running set as it is.
    auto reload = [&] {
        if (options.config_file.empty()) {
            return;
        }
        std::string why;
        std::optional<Config> next = load(options, &why);
        std::optional<std::vector<PlannedTarget>> next_plans;
        if (next) {
            next_plans = plans_of(*next, &why);
        }
        if (!next || !next_plans) {
            fprintf(stderr, "%s: reload refused, the running configuration is kept: %s\n", progname, why.c_str());
            registry.config_reloaded(false, unix_now());
            return;
        }
        targets.apply(std::move(*next_plans));
        current = std::move(*next);
        http.set_modules(module_names(current));
        registry.config_reloaded(true, unix_now());
        if (options.log_level <= LogLevel::kInfo) {
            fprintf(stderr, "%s: reloaded, %zu targets\n", progname, current.targets.size());
        }
    };
    loop.watch(signals.get(), EPOLLIN, [&](uint32_t) {
        for (SignalRequest request; (request = read_signal(signals.get())) != SignalRequest::kNone;) {
            if (request == SignalRequest::kReload) {
                reload();
            } else {
                // Every burst answers, every TWAMP session gets its StopSessions.
                probes.close();
                targets.clear();
                loop.stop();
                return;
            }
        }
    });
    if (!loop.run()) {
        fprintf(stderr, "%s: epoll_wait: %s\n", progname, strerror(errno));
        return 1;
    }
    http.stop();
    return 0;
}
