/*
 * Moves the calling process into a network namespace of its own, brings up the loopback there, and
 * reads the kernel's socket tables to tell which ports are in use. enter_private_network comes
 * first, because the other functions act on whatever namespace the process is in at that moment.
 * The setup steps report failure as false plus a text naming the failed call and its errno. The
 * port queries have no error path: a table that can't be opened reads as one without sockets.
 */
#include "tests/harness/test_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"

namespace harness {

namespace {

// There is no O_CREAT, so a missing path is an error and not a new file. The || stops at the first
// failing call, so errno still belongs to it.
bool write_file(const char *path, const char *text, std::string *error) {
    unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || write(fd.get(), text, strlen(text)) < 0) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A new network namespace starts with lo down. The datagram socket carries no traffic, it is just
// a handle for the interface ioctls.
bool loopback_up(std::string *error) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (!fd.valid() || ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
        *error = std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
        return false;
    }
    // Adding IFF_UP to the flags just read keeps the others. The cast is there because | widens
    // the short to int.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) {
        *error = std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
        return false;
    }
    return true;
}

// The port is decoded to a number, while the state stays the table's two hex digits as text.
struct SocketEntry {
    int local_port;
    std::string state;
};

// The sockets of one /proc/net table (tcp, tcp6, udp, udp6).
std::vector<SocketEntry> socket_table(const char *table) {
    std::vector<SocketEntry> entries;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses and ports are in hex: "0100007F:035E" splits at the colon, and 035E gives port
        // 862.
        const auto colon = local.rfind(':');
        if (colon != std::string::npos) {
            entries.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), state});
        }
    }
    return entries;
}

// The state has to match too, since an accepted connection has the same local port as its
// listener.
bool listening_in(const char *table, int port) {
    for (const SocketEntry &entry : socket_table(table)) {
        if (entry.local_port == port && entry.state == "0A") {  // 0A: LISTEN
            return true;
        }
    }
    return false;
}

}  // namespace

bool enter_private_network(std::string *error, const NetworkOptions &options) {
    // Set after the last step succeeds, so a call after a failure unshares again. unshare moves
    // the calling thread, so enter before starting others.
    static bool entered = false;
    if (entered) {
        return true;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    // /proc/sys/net belongs to the namespace of the process that opens it.
    if (!loopback_up(error)) {
        return false;
    }
    const char *lowest_unprivileged = options.privileged_ports_reserved ? "1024" : "0";
    if (!write_file("/proc/sys/net/ipv4/ip_unprivileged_port_start", lowest_unprivileged, error)) {
        return false;
    }
    entered = true;
    return true;
}

bool add_loopback_ipv6(const char *address, std::string *error) {
    // The kernel's in6_ifreq, declared here because its header clashes with
    // the C library's <netinet/in.h>.
    struct {
        // The kernel reads these fields as raw memory, so their order and types must stay.
        in6_addr addr;
        uint32_t prefixlen;
        int ifindex;
    } request = {};
    if (inet_pton(AF_INET6, address, &request.addr) != 1) {
        *error = std::string("not an IPv6 address: ") + address;
        return false;
    }
    request.prefixlen = 128;
    request.ifindex = static_cast<int>(if_nametoindex("lo"));
    unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ioctl(fd.get(), SIOCSIFADDR, &request) != 0) {
        *error = std::string("SIOCSIFADDR lo ") + address + ": " + strerror(errno);
        return false;
    }
    // The kernel finishes adding the address (duplicate address detection,
    // instant on a loopback) from a work queue: wait until it can be bound,
    // for at most two seconds.
    sockaddr_in6 probe = {};
    // The port stays 0, which lets the kernel pick a free one, so a failed bind points to the
    // address.
    probe.sin6_family = AF_INET6;
    probe.sin6_addr = request.addr;
    for (int attempt = 0; attempt < 200; ++attempt) {
        unique_fd bound(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (bound.valid() && bind(bound.get(), reinterpret_cast<sockaddr *>(&probe), sizeof probe) == 0) {
            return true;
        }
        usleep(10000);
    }
    *error = std::string(address) + " never became usable on lo";
    return false;
}

// An IPv6 socket that also accepts IPv4 is listed in tcp6 alone, so both tables are needed.
bool tcp_listening(int port) { return listening_in("/proc/net/tcp", port) || listening_in("/proc/net/tcp6", port); }

// Ports come in table order, and one bound in both tables appears twice.
std::vector<int> udp_ports() {
    std::vector<int> ports;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        for (const SocketEntry &entry : socket_table(table)) {
            ports.push_back(entry.local_port);
        }
    }
    return ports;
}

}  // namespace harness
