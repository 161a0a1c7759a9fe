/*
 * Turns a host name or address text into one socket address of the wanted family, refusing a
 * missing name or a literal of the other family before the resolver is asked.
 */
#include "client/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace {

// An address literal of the other family: no look-up can turn it into ours.
bool literal_of_family(const char *name, int family) {
    // Sized for the larger family, so inet_pton can write either an IPv4 or an IPv6 address into
    // it.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, name, address) == 1;
}

}  // namespace

bool lookup_server(const char *name, int family, sockaddr_storage *server, std::string *why) {
    if (name == nullptr) {
        *why = "no server name";
        return false;
    }
    if (family == AF_INET && literal_of_family(name, AF_INET6)) {
        *why = std::string(name) + " is an IPv6 address; --ipv6 measures over IPv6";
        return false;
    }
    if (family == AF_INET6 && literal_of_family(name, AF_INET)) {
        *why = std::string(name) + " is an IPv4 address; without -6 or --ipv6 the client measures over IPv4";
        return false;
    }
    addrinfo hints = {};
    hints.ai_family = family;  // no AI_V4MAPPED: an IPv6 look-up yields IPv6 addresses only
    // With the socket type fixed, the resolver does not list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        *why = result == EAI_SYSTEM ? strerror(errno) : gai_strerror(result);
        return false;
    }
    *server = sockaddr_storage{};
    // The length is checked before the copy so that memcpy cannot write past *server.
    const bool usable = found->ai_family == family && found->ai_addrlen <= sizeof *server;
    if (usable) {
        std::memcpy(server, found->ai_addr, found->ai_addrlen);
    } else {
        *why = "no address of the family asked for";
    }
    // The copy has to be made before this call, which releases the address that found points to.
    freeaddrinfo(found);
    return usable;
}
