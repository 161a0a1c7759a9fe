// Test-side set-up of a private network: each test process enters a network
// namespace of its own, so the real programs and the test's scripted peers
// share a loopback that nothing else sees, and port 862 binds without root.
#pragma once

#include <string>
#include <vector>

namespace harness {

struct NetworkOptions {
    // Keep ports below 1024 for privileged processes, as a host does by default.
    bool privileged_ports_reserved = false;
};

// unshare(CLONE_NEWNET) for the calling process, loopback up (127.0.0.1 and
// ::1), net.ipv4.ip_unprivileged_port_start=0 (1024 when the options say so).
// Idempotent within a process: the first call's options hold. Returns false
// with a reason in *error.
bool enter_private_network(std::string *error, const NetworkOptions &options = {});

// Adds the IPv6 address `address` (text) to the loopback of the private
// network, as a /128, for tests that need a second local address (a second
// IPv4 one needs nothing: all of 127.0.0.0/8 is local). Call it after
// enter_private_network. False with a reason in *error.
bool add_loopback_ipv6(const char *address, std::string *error);

// True once a TCP socket in this namespace listens on `port` (IPv4 or IPv6).
bool tcp_listening(int port);

// Local ports of the UDP sockets bound in this namespace (IPv4 and IPv6).
std::vector<int> udp_ports();

}  // namespace harness
