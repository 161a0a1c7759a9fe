// Socket addresses as text, and the host-address comparison used to decide
// whether a datagram comes from a given peer.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>

inline constexpr std::size_t kAddressTextLength = INET6_ADDRSTRLEN;  // 46

// The address of *sa (AF_INET or AF_INET6) as text; an unknown family gives "".
void address_text(const sockaddr_storage &sa, char (&text)[kAddressTextLength]);

// True when both hold the same host address: same family and address, or an
// IPv4 address and its IPv4-mapped IPv6 form. Ports, flow label and scope are
// not compared.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b);
