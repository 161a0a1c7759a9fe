// The prober's measurement core at scale: 1000 STAMP targets at 10 packets
// per second each against the real server's STAMP reflector, 10 000 at one
// packet per second each, and 100 TWAMP
// targets against 10 server instances (one per test host: a server has ten
// control slots), all on one event loop thread. It reports the loop's CPU
// time per packet against pathecho-client sending back to back, the send
// lag (actual send time less scheduled time), the memory per target (the
// heap the targets and their series hold once running, which the
// allocator's reuse of freed memory does not hide as it does the resident
// size), and the time and size of one scrape of every target's series.
// Then the real prober with as many STAMP targets: its resident memory after
// 100 scrapes (gzip, a new connection each, as Prometheus scrapes).
// Not a test: it prints a table.
//
// On a machine that other work keeps busy, the loop's thread waits for a
// CPU after its timer fires, and the send lag's tail is that wait, not the
// loop's; --realtime runs the loop's thread under SCHED_FIFO (priority 1)
// while it is measured, so that only the loop's own lag is left.
//
//   pathecho-prober-bench [--targets N] [--large-targets N] [--twamp-targets N] [--seconds S] [--realtime]
//                         [--smoke]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prober/background_worker.h"
#include "prober/continuous_target.h"
#include "prober/core_context.h"
#include "prober/descriptor_limit.h"
#include "prober/event_loop.h"
#include "prober/loop_inbox.h"
#include "tests/bench/prober_bench_observer.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_hosts.h"
#include "tests/harness/test_network.h"
#include "tests/prober/prober_http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<int> g_cpus;
bool g_realtime = false;

// SCHED_FIFO at priority 1 for the calling thread while it lives (with
// --realtime), then the policy it had.
class RealtimeScope {
public:
    RealtimeScope() {
        if (g_realtime) {
            pthread_getschedparam(pthread_self(), &policy_, &param_);
            const sched_param fifo{1};
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        }
    }
    ~RealtimeScope() {
        if (g_realtime) {
            pthread_setschedparam(pthread_self(), policy_, &param_);
        }
    }
    RealtimeScope(const RealtimeScope &) = delete;
    RealtimeScope &operator=(const RealtimeScope &) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};
// Wraps round when there are fewer CPUs than roles: with four CPUs, index 5 gives the second
// entry, so roles then share a CPU. An empty list would make this a modulo by zero.
int cpu(int index) { return g_cpus[static_cast<std::size_t>(index) % g_cpus.size()]; }

// A pid of 0 means the calling thread; a process id reaches only that process's main thread.
// Threads and children created afterwards inherit the mask.
void pin(pid_t pid, int which) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(which, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

long thread_preemptions() {
    rusage usage = {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// Counts the calling thread alone, so it must be read on the thread that runs the loop; time spent
// in other threads does not appear.
double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Octets of the heap in use.
double heap_octets() { return static_cast<double>(mallinfo2().uordblks); }

// Takes a copy because it sorts. The index is q times the size, rounded down: 1000 values with q =
// 0.5 give index 500, and q = 1 is clamped to the last element. No values give 0.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Row {
    std::string name;
    int targets = 0;
    double pps = 0;
    double cpu_ns_per_packet = 0;
    double client_ns_per_packet = 0;
    double lag_p50_us = 0, lag_p99_us = 0, lag_max_us = 0;
    double kib_per_target = 0;
    double scrape_ms = 0;
    double scrape_mib = 0;
    uint64_t lost = 0;
    long preempted = 0;  // involuntary context switches of the loop's thread while measured
};

// Runs `targets` targets of `plan_for(i)` on one loop for `seconds` after a
// warm-up of one interval and a second.
Row run_core(const std::string &name, int targets, std::chrono::nanoseconds interval, double seconds, int loop_cpu,
             const std::function<TargetPlan(int)> &plan_for) {
    Row row;
    row.name = name;
    row.targets = targets;
    pin(0, loop_cpu);
    EventLoop loop;
    LoopInbox inbox(loop);
    BackgroundWorker worker(inbox, 4);
    CoreContext context{loop, worker};
    std::vector<double> lags;
    bool measuring = false;
    context.send_lag = [&](double lag) {
        if (measuring) {
            lags.push_back(lag);
        }
    };
    BenchObservers observers;
    const double heap_before = heap_octets();
    std::vector<std::unique_ptr<ContinuousTarget>> running;
    for (int i = 0; i < targets; ++i) {
        running.push_back(std::make_unique<ContinuousTarget>(context, plan_for(i), observers.add(plan_for(i))));
    }
    const auto warm_up_end = Clock::now() + interval + 1s;
    while (Clock::now() < warm_up_end) {
        loop.run_once(50ms);
    }
    const double heap_after = heap_octets();
    const uint64_t sent_before = observers.sent();
    const uint64_t lost_before = observers.lost();
    const RealtimeScope realtime;
    const double cpu_before = thread_cpu_seconds();
    const long preempted_before = thread_preemptions();
    const auto start = Clock::now();
    measuring = true;
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        loop.run_once(50ms);
    }
    measuring = false;
    const double cpu = thread_cpu_seconds() - cpu_before;
    row.preempted = thread_preemptions() - preempted_before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t sent = observers.sent() - sent_before;
    row.pps = static_cast<double>(sent) / elapsed;
    row.cpu_ns_per_packet = sent != 0 ? cpu * 1e9 / static_cast<double>(sent) : 0;
    row.lag_p50_us = quantile(lags, 0.5) * 1e6;
    row.lag_p99_us = quantile(lags, 0.99) * 1e6;
    row.lag_max_us = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end()) * 1e6;
    row.kib_per_target = (heap_after - heap_before) / 1024.0 / targets;
    row.lost = observers.lost() - lost_before;
    const auto scrape_start = Clock::now();
    const std::size_t octets = observers.scrape_octets();
    row.scrape_ms = std::chrono::duration<double, std::milli>(Clock::now() - scrape_start).count();
    row.scrape_mib = static_cast<double>(octets) / (1024.0 * 1024.0);
    running.clear();  // before their observers
    loop.run_once(10ms);
    return row;
}

// pathecho-client sending `packets` STAMP packets back to back on `which`
// CPU, as uid 65534: its CPU time (user and system) per packet.
double client_ns_per_packet(const std::string &client, uint16_t port, int packets, int which) {
    const std::string staged = harness::staged_binary(client);
    const pid_t child = fork();
    if (child == 0) {
        pin(0, which);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Groups and gid go first: once the uid is dropped, the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(harness::kUnprivilegedId) != 0 ||
            setuid(harness::kUnprivilegedId) != 0) {
            _exit(125);
        }
        const std::string count = std::to_string(packets);
        const std::string port_text = std::to_string(port);
        execl(staged.c_str(), "pathecho-client", "--stamp", "--stamp-port", port_text.c_str(), "-s", "127.0.0.1",
              "-m", count.c_str(), "-i", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    // Returns the usage of this one child, start-up included, which is why a larger packet count
    // gives a truer cost per packet.
    wait4(child, &status, 0, &usage);
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return seconds * 1e9 / packets;
}

void print_row(const Row &r) {
    printf("%-22s %7d %8.0f | %8.0f %8.0f %6.2f | %8.1f %8.1f %8.1f | %8.1f | %8.1f %8.2f | %6llu %9ld\n", r.name.c_str(),
           r.targets, r.pps, r.cpu_ns_per_packet, r.client_ns_per_packet,
           r.client_ns_per_packet > 0 ? r.cpu_ns_per_packet / r.client_ns_per_packet : 0.0, r.lag_p50_us,
           r.lag_p99_us, r.lag_max_us, r.kib_per_target, r.scrape_ms, r.scrape_mib,
           static_cast<unsigned long long>(r.lost), r.preempted);
}

// The real prober with `targets` STAMP targets at 10 pps on the STAMP
// reflector at `port`: its resident memory (MiB) after `scrapes` scrapes, and
// the size of one exposition (MiB). Negative figures: it did not run.
struct ScrapeMemory {
    double resident_mib = -1;
    double exposition_mib = -1;
};
ScrapeMemory prober_scrape_memory(int targets, uint16_t port, int scrapes) {
    ScrapeMemory figures;
    constexpr uint16_t kMetricsPort = 9862;
    const std::string path = harness::make_temp_dir("pathecho-prober-bench") + "/prober.yml";
    {
        std::ofstream config(path);
        config << "defaults:\n  protocol: stamp\n  port: " << port << "\n  interval: 100ms\n  timeout: 1s\ntargets:\n";
        for (int i = 0; i < targets; ++i) {
            config << "  - name: stamp-" << i << "\n    host: 127.0.0.1\n";
        }
    }
    chmod(path.c_str(), 0644);
    harness::ProgramRun prober;
    std::string error;
    if (!prober.start(PROBER_BINARY, {"--config.file", path, "--web.listen-address", "127.0.0.1:9862"}, {}, &error) ||
        !harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10s)) {
        fprintf(stderr, "prober: %s %s\n", error.c_str(), prober.err().c_str());
        return figures;
    }
    const std::string last = "stamp-" + std::to_string(targets - 1);
    harness::wait_until(
        [&] {
            const std::string text = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body;
            return prober_http::sample(text, "pathecho_packets_received_total", {{"target", last}}).value_or(0) > 0;
        },
        20s);
    for (int i = 0; i < scrapes; ++i) {
        prober_http::get("127.0.0.1", kMetricsPort, "/metrics", {{"Accept-Encoding", "gzip"}});
    }
    figures.resident_mib = static_cast<double>(prober.resident_kib()) / 1024.0;
    figures.exposition_mib =
        static_cast<double>(prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body.size()) / (1024.0 * 1024.0);
    return figures;
}

}  // namespace

int main(int argc, char *argv[]) {
    int stamp_targets = 1000;
    int large_targets = 10000;
    int twamp_targets = 100;
    double seconds = 10;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--targets" && i + 1 < argc) {
            stamp_targets = atoi(argv[++i]);
        } else if (arg == "--large-targets" && i + 1 < argc) {
            large_targets = atoi(argv[++i]);
        } else if (arg == "--twamp-targets" && i + 1 < argc) {
            twamp_targets = atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (arg == "--realtime") {
            g_realtime = true;
        } else if (arg == "--smoke") {
            stamp_targets = 20;
            large_targets = 50;
            twamp_targets = 10;
            seconds = 0.5;
        } else {
            fprintf(stderr,
                    "usage: %s [--targets N] [--large-targets N] [--twamp-targets N] [--seconds S] [--realtime] "
                    "[--smoke]\n",
                    argv[0]);
            return 2;
        }
    }
    std::string error;
    if (!harness::enter_private_network(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &allowed)) {
            g_cpus.push_back(c);
        }
    }
    constexpr uint16_t kStampPort = 8620;
    harness::ProgramRun stamp_server;
    if (!stamp_server.start(SERVER_BINARY,
                            {"--stamp", "--stamp-port", std::to_string(kStampPort), "--allow", "127.0.0.0/8",
                             "--stamp-sessions", std::to_string(std::max(std::max(stamp_targets, large_targets) + 16, 64))},
                            {}, &error) ||
        !harness::wait_until([] { return harness::tcp_listening(kTwampControlPort); }, 10s)) {
        fprintf(stderr, "server: %s %s\n", error.c_str(), stamp_server.err().c_str());
        return 1;
    }
    pin(stamp_server.pid(), cpu(0));
    printf("%-22s %7s %8s | %8s %8s %6s | %8s %8s %8s | %8s | %8s %8s | %6s %9s\n", "run", "targets", "pps",
           "cpu ns", "client", "ratio", "lag p50", "lag p99", "lag max", "KiB/tgt", "scrape", "MiB", "lost",
           "preempted");
    printf("%-22s %7s %8s | %8s %8s %6s | %8s %8s %8s | %8s | %8s %8s | %6s %9s\n", "", "", "", "/packet",
           "/packet", "", "us", "us", "us", "", "ms", "", "", "");

    Row stamp = run_core("STAMP, 10 pps each", stamp_targets, 100ms, seconds, cpu(1), [](int i) {
        TargetPlan plan;
        plan.name = "stamp-" + std::to_string(i);
        plan.host = "127.0.0.1";
        plan.protocol = Protocol::kStamp;
        plan.port = kStampPort;
        plan.interval = 100ms;
        plan.timeout = 1s;
        plan.packet_length = 44;
        return plan;
    });
    stamp.client_ns_per_packet =
        client_ns_per_packet(CLIENT_BINARY, kStampPort, std::max(1000, static_cast<int>(stamp.pps * 2)), cpu(1));
    print_row(stamp);
    const Row large = run_core("STAMP, 1 pps each", large_targets, 1s, seconds, cpu(1), [](int i) {
        TargetPlan plan;
        plan.name = "stamp-" + std::to_string(i);
        plan.host = "127.0.0.1";
        plan.protocol = Protocol::kStamp;
        plan.port = kStampPort;
        plan.interval = 1s;
        plan.timeout = 1s;
        plan.packet_length = 44;
        return plan;
    });
    print_row(large);
    const int scrapes = stamp_targets >= 1000 ? 100 : 10;
    const ScrapeMemory memory = prober_scrape_memory(stamp_targets, kStampPort, scrapes);
    printf("prober, %d STAMP targets: resident %.1f MiB after %d scrapes, exposition %.2f MiB "
           "(goal: at most 64 MiB plus one exposition)\n",
           stamp_targets, memory.resident_mib, scrapes, memory.exposition_mib);

    // TWAMP: one server in each of ten test hosts, ten control slots each.
    const int hosts_needed = (twamp_targets + 9) / 10;
    harness::TestHosts hosts;
    std::vector<std::unique_ptr<harness::ProgramRun>> servers;
    for (int h = 0; h < hosts_needed; ++h) {
        if (!hosts.add(0, &error)) {
            fprintf(stderr, "hosts: %s\n", error.c_str());
            return 1;
        }
        harness::RunOptions options;
        options.netns_fd = hosts.netns(static_cast<std::size_t>(h));
        servers.push_back(std::make_unique<harness::ProgramRun>());
        if (!servers.back()->start(SERVER_BINARY, {}, options, &error)) {
            fprintf(stderr, "server %d: %s\n", h, error.c_str());
            return 1;
        }
        pin(servers.back()->pid(), cpu(2 + h));
    }
    std::this_thread::sleep_for(500ms);
    const Row twamp = run_core("TWAMP, 10 pps each", twamp_targets, 100ms, seconds, cpu(1), [](int i) {
        TargetPlan plan;
        plan.name = "twamp-" + std::to_string(i);
        plan.host = harness::TestHosts::address(static_cast<std::size_t>(i / 10));
        plan.protocol = Protocol::kTwamp;
        plan.interval = 100ms;
        plan.timeout = 1s;
        plan.packet_length = 41;
        return plan;
    });
    print_row(twamp);
    printf("(shared machine: figures are indicative; client = pathecho-client --stamp -i 0, back to back)\n");
    return 0;
}
