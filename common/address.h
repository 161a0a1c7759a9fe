// Socket addresses as text, and the host-address comparison used to decide
// whether a datagram comes from a given peer.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t kAddressTextLength = INET6_ADDRSTRLEN;  // 46

// The address of *sa (AF_INET or AF_INET6) as text; an unknown family gives "".
void address_text(const sockaddr_storage &sa, char (&text)[kAddressTextLength]);

// Size of the address structure of `family`: sockaddr_in6 for AF_INET6,
// else sockaddr_in.
socklen_t address_length(int family);

// The wildcard address of `family` (AF_INET6 or AF_INET) with `port`
// (network order).
sockaddr_storage wildcard_address(int family, uint16_t port);

// A host and a port (host order) as one text: "192.0.2.1:862", or for an
// IPv6 address (a host with a colon) "[2001:db8::1]:862".
std::string endpoint_text(const std::string &host, uint16_t port);

// The port (network order) of an AF_INET or AF_INET6 address, and its setter.
uint16_t address_port(const sockaddr_storage &sa);
void set_address_port(sockaddr_storage *sa, uint16_t port);

// The local port (network order) a socket is bound to; 0 when unknown.
uint16_t socket_local_port(int socket);

// True when both hold the same host address: same family and address, or an
// IPv4 address and its IPv4-mapped IPv6 form. Ports, flow label and scope are
// not compared.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b);
