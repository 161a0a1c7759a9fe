/*
 * Formats, builds and compares socket addresses kept in sockaddr_storage, with ss_family deciding
 * which layout is read. Ports stay in network order except in endpoint_text, which prints a
 * host-order number. For sizes and ports, a family other than AF_INET6 is handled as IPv4. ipv4_of
 * reduces both forms of an IPv4 address to one, and same_host builds on that.
 */
#include "common/address.h"

#include <netinet/in.h>

#include <cstring>

namespace {

// The IPv4 address of an AF_INET address or of an IPv4-mapped AF_INET6 one.
bool ipv4_of(const sockaddr_storage &sa, in_addr *out) {
    if (sa.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in &>(sa).sin_addr;
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 &>(sa).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            std::memcpy(out, a6.s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}

}  // namespace

void address_text(const sockaddr_storage &sa, char (&text)[kAddressTextLength]) {
    // Set before the branches, so the caller gets a terminated string even when neither of them
    // runs.
    text[0] = '\0';
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(sa).sin_addr, text, kAddressTextLength);
    } else if (sa.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(sa).sin6_addr, text, kAddressTextLength);
    }
}

socklen_t address_length(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

sockaddr_storage wildcard_address(int family, uint16_t port) {
    sockaddr_storage sa = {};
    if (family == AF_INET6) {
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(sa);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
    } else {
        auto &a4 = reinterpret_cast<sockaddr_in &>(sa);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    // Must follow the branches, because set_address_port picks the field by the family they store.
    set_address_port(&sa, port);
    return sa;
}

std::string endpoint_text(const std::string &host, uint16_t port) {
    // Without brackets the port would run into the address: "::1" and 862 give "[::1]:862". Pass
    // the host without brackets of its own.
    const std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
}

uint16_t address_port(const sockaddr_storage &sa) {
    if (sa.ss_family == AF_INET6) {
        return reinterpret_cast<const sockaddr_in6 &>(sa).sin6_port;
    }
    return reinterpret_cast<const sockaddr_in &>(sa).sin_port;
}

void set_address_port(sockaddr_storage *sa, uint16_t port) {
    if (sa->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port = port;
    } else {
        reinterpret_cast<sockaddr_in *>(sa)->sin_port = port;
    }
}

uint16_t socket_local_port(int socket) {
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    // 0 is also what an unbound socket yields, so a caller cannot tell that from a failure.
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return 0;
    }
    return address_port(local);
}

bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    in_addr a4 = {};
    in_addr b4 = {};
    const bool a_is_v4 = ipv4_of(a, &a4);
    const bool b_is_v4 = ipv4_of(b, &b4);
    if (a_is_v4 || b_is_v4) {
        return a_is_v4 && b_is_v4 && a4.s_addr == b4.s_addr;
    }
    if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}
