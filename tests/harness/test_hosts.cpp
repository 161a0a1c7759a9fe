/*
 * Builds the network by running ip and sysctl as root, one command at a time, and stops at the
 * first failure. A host is a network namespace kept by a forked child that only sleeps, joined by
 * a veth pair to a bridge that the first add() creates. A delayed host has two more long-running
 * children in its path, vde_switch and wirefilter. Whatever add() starts is recorded in the object
 * even when a later step fails, so that the destructor can end it.
 */
#include "tests/harness/test_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/harness/program_run.h"

namespace harness {

namespace {

constexpr const char *kBridge = "pebr0";
constexpr const char *kBridgeAddress = "198.18.0.254/24";

// Forks a child that runs `argv` with its standard input from a pipe the
// caller keeps (vde_switch and wirefilter end when their input ends), and
// output into `log`. The child dies with the test.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int *stdin_write) {
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of programs started later; a copy held there would
    // keep this child's input open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (auto &w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(pipe_fds[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        // execv does not search PATH, so argv[0] must be a full path. A failed exec is not
        // reported to the caller, who still gets a valid pid.
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    close(out);
    *stdin_write = pipe_fds[1];
    return child;
}

// Allows about one second (100 polls of 10 ms) after SIGTERM, then kills and waits without a limit
// so that no zombie is left. The check for pid <= 0 lets callers pass the -1 of a failed fork,
// which kill would take to mean every process.
void end_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

bool run_command(const std::vector<std::string> &argv, std::string *error, int netns_fd) {
    const std::string dir = make_temp_dir("pathecho-cmd");
    RunOptions options;
    options.uid = 0;
    options.gid = 0;
    options.stage = false;
    // With both streams in one file, done.out also holds what the command wrote to stderr, for the
    // error message.
    options.merge_output = true;
    options.netns_fd = netns_fd;
    // start() supplies argv[0] itself, so only the rest is passed on. argv must have at least one
    // element.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const Finished done = run_to_exit(argv[0], args, options, std::chrono::milliseconds(10000));
    if (!done.exited || done.status != 0) {
        std::string line;
        for (const auto &w : argv) {
            line += w + " ";
        }
        *error = line + "failed: " + done.out;
        return false;
    }
    return true;
}

TestHosts::~TestHosts() {
    for (const int fd : helper_stdin_) {
        close(fd);
    }
    // In reverse order of starting, so a filter ends before the switch it is plugged into.
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
        end_process(*it);
    }
    for (const Host &host : hosts_) {
        // A namespace lives as long as a process or an open descriptor refers to it, so both the
        // descriptor and the holder have to go.
        if (host.netns_fd >= 0) {
            close(host.netns_fd);
        }
        end_process(host.holder);
    }
}

std::string TestHosts::address(std::size_t index) { return "198.18.0." + std::to_string(index + 1); }

bool TestHosts::bridge(std::string *error) {
    if (bridge_made_) {
        return true;
    }
    dir_ = make_temp_dir("pathecho-hosts");
    bridge_made_ = run_command({"/usr/sbin/ip", "link", "add", kBridge, "type", "bridge"}, error) &&
                   run_command({"/usr/sbin/ip", "addr", "add", kBridgeAddress, "dev", kBridge}, error) &&
                   run_command({"/usr/sbin/ip", "link", "set", kBridge, "up"}, error);
    return bridge_made_;
}

bool TestHosts::run_in(std::size_t index, const std::vector<std::string> &argv, std::string *error) const {
    return run_command(argv, error, hosts_[index].netns_fd);
}

bool TestHosts::add(int delay_ms, std::string *error) {
    if (!bridge(error)) {
        return false;
    }
    const std::size_t index = hosts_.size();
    const std::string n = std::to_string(index);
    // The holder: a child in a namespace of its own, until it is ended.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        return false;
    }
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The byte reports whether unshare worked. It also makes the parent wait, so that the
        // /proc entry opened below is the new namespace and not the test's own.
        const char byte = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t w = write(ready[1], &byte, 1);
        for (;;) {
            pause();
        }
    }
    // With the parent's write end closed, a holder that dies early gives end of file instead of
    // blocking the read, and byte keeps its 'n'.
    close(ready[1]);
    char byte = 'n';
    [[maybe_unused]] const ssize_t r = read(ready[0], &byte, 1);
    close(ready[0]);
    Host host;
    host.holder = holder;
    host.netns_fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // Stored before the checks so that the destructor ends the holder on failure too; run_in()
    // below also needs the entry. size() therefore counts a host whose setup failed.
    hosts_.push_back(host);
    if (byte != 'y' || host.netns_fd < 0) {
        *error = "cannot make the namespace of host " + n;
        return false;
    }
    const std::string veth = "peh" + n;
    const std::string ip = "/usr/sbin/ip";
    // The peer is created straight inside the holder's namespace, so each host can call its end
    // eth0 while the outer ends need distinct names such as peh0 and peh1.
    if (!run_command({ip, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
                      std::to_string(holder)},
                     error) ||
        !run_in(index, {ip, "link", "set", "lo", "up"}, error) ||
        !run_in(index, {ip, "addr", "add", address(index) + "/24", "dev", "eth0"}, error) ||
        !run_in(index, {ip, "link", "set", "eth0", "up"}, error) ||
        !run_in(index, {"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0"}, error) ||
        !run_command({ip, "link", "set", veth, "up"}, error)) {
        return false;
    }
    if (delay_ms == 0) {
        return run_command({ip, "link", "set", veth, "master", kBridge}, error);
    }
    // veth -- bridge of its own -- tap A == vde hub -- wirefilter -- tap B -- the network's bridge.
    const std::string own_bridge = "pehb" + n;
    const std::string tap_a = "peta" + n;
    const std::string tap_b = "petb" + n;
    // For host 1, peh1 and peta1 join pehb1 while petb1 joins pebr0. The two bridges share no
    // port, so traffic between them has to pass the filter.
    if (!run_command({ip, "link", "add", own_bridge, "type", "bridge"}, error) ||
        !run_command({ip, "tuntap", "add", "dev", tap_a, "mode", "tap"}, error) ||
        !run_command({ip, "tuntap", "add", "dev", tap_b, "mode", "tap"}, error) ||
        !run_command({ip, "link", "set", veth, "master", own_bridge}, error) ||
        !run_command({ip, "link", "set", tap_a, "master", own_bridge}, error) ||
        !run_command({ip, "link", "set", tap_b, "master", kBridge}, error)) {
        return false;
    }
    for (const std::string &dev : {own_bridge, tap_a, tap_b}) {
        if (!run_command({ip, "link", "set", dev, "up"}, error)) {
            return false;
        }
    }
    const std::string sock = dir_ + "/vde" + n;
    int in = -1;
    const pid_t hub = spawn({"/usr/bin/vde_switch", "--hub", "--tap", tap_a, "--sock", sock}, sock + ".log", &in);
    // A pid of -1 is stored as well; end_process ignores it.
    helpers_.push_back(hub);
    helper_stdin_.push_back(in);
    // The switch makes its control directory; the filter plugs into it.
    for (int i = 0; i < 200 && access((sock + "/ctl").c_str(), F_OK) != 0; ++i) {
        // At most 200 sleeps of 10 ms, about two seconds; then the filter is started whether or
        // not the directory has appeared.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The delay applies in each direction, so 20 ms here adds about 40 ms to a round trip.
    const pid_t filter = spawn({"/usr/bin/wirefilter", "-v", sock + ":tap://" + tap_b, "-d", std::to_string(delay_ms)},
                               sock + ".filter.log", &in);
    helpers_.push_back(filter);
    helper_stdin_.push_back(in);
    if (hub < 0 || filter < 0) {
        *error = "cannot start vde_switch or wirefilter";
        return false;
    }
    // Both helpers have been forked, but the link may not carry traffic yet, so callers should
    // poll until the host answers.
    return true;
}

}  // namespace harness
