#include "client/lookup.h"

#include <netdb.h>

#include <cstring>

bool lookup_server(const char *name, int family, sockaddr_storage *server) {
    addrinfo hints = {};
    hints.ai_family = family;  // no AI_V4MAPPED: an IPv6 look-up yields IPv6 addresses only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (name == nullptr || getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    std::memset(server, 0, sizeof *server);
    const bool usable = found->ai_family == family && found->ai_addrlen <= sizeof *server;
    if (usable) {
        std::memcpy(server, found->ai_addr, found->ai_addrlen);
    }
    freeaddrinfo(found);
    return usable;
}
