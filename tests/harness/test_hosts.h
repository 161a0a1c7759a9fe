// Hosts of a test network inside the test's private network namespace: each
// host a network namespace of its own, linked to one bridge, with the
// address 198.18.0.N/24 (RFC 2544's benchmarking range; nothing outside the
// test's namespace sees it). A host's link can be delayed, both ways, by a
// VDE wirefilter between its tap pair (this kernel has no netem). Every
// helper process is the test's child, ended by its id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

class TestHosts {
public:
    TestHosts() = default;
    TestHosts(const TestHosts &) = delete;
    TestHosts &operator=(const TestHosts &) = delete;
    ~TestHosts();

    // Call after enter_private_network. Adds the next host (index size()),
    // its link delayed by `delay_ms` each way (0: no delay). Its namespace
    // has loopback up, the address, and unprivileged ports from 0, so the
    // programs run there as uid 65534 may bind port 862. False with a reason.
    bool add(int delay_ms, std::string *error);

    std::size_t size() const { return hosts_.size(); }
    // "198.18.0.N" for host `index` (N = index + 1).
    static std::string address(std::size_t index);
    // The host's namespace, for RunOptions::netns_fd.
    int netns(std::size_t index) const { return hosts_[index].netns_fd; }

    // Runs `argv` inside host `index` as root, to its end (ip, sysctl, nft).
    bool run_in(std::size_t index, const std::vector<std::string> &argv, std::string *error) const;

private:
    struct Host {
        pid_t holder = -1;  // keeps the namespace alive
        int netns_fd = -1;
    };
    bool bridge(std::string *error);

    bool bridge_made_ = false;
    std::vector<Host> hosts_;
    std::vector<pid_t> helpers_;  // vde_switch and wirefilter
    std::vector<int> helper_stdin_;
    std::string dir_;
};

// Runs `argv` (argv[0] a path) as root in the calling process's namespace
// and waits for it; false, with its output in *error, unless it exits 0.
bool run_command(const std::vector<std::string> &argv, std::string *error, int netns_fd = -1);

}  // namespace harness
