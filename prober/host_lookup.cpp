/*
 * Resolves a name through getaddrinfo for one address family and copies the first result, with the
 * port filled in, into storage that outlives the resolver's list.
 */
#include "prober/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "common/address.h"

std::optional<sockaddr_storage> look_up_host(const std::string &host, bool ipv6, uint16_t port) {
    addrinfo hints = {};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<sockaddr_storage> address;
    if (found->ai_family == hints.ai_family && found->ai_addrlen <= sizeof(sockaddr_storage)) {
        sockaddr_storage sa = {};
        std::memcpy(&sa, found->ai_addr, found->ai_addrlen);
        set_address_port(&sa, htons(port));
        address = sa;
    }
    freeaddrinfo(found);
    return address;
}
