// A socket address from its text, IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1",
// "::ffff:192.0.2.1"), and a port in host order, for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "common/address.h"

inline sockaddr_storage address_of(const char *text, uint16_t port) {
    sockaddr_storage sa = {};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in &>(sa).sin_addr) == 1) {
        sa.ss_family = AF_INET;
    } else {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 &>(sa).sin6_addr);
        sa.ss_family = AF_INET6;
    }
    set_address_port(&sa, htons(port));
    return sa;
}

// The loopback address of `family` (127.0.0.1 or ::1) with `port` in host order.
inline sockaddr_storage loopback_address(int family, uint16_t port) {
    return address_of(family == AF_INET6 ? "::1" : "127.0.0.1", port);
}
