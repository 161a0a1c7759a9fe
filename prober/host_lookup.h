// Look-up of a target's host name, run on a background worker.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

// The first address of the host's IPv4 (or, with `ipv6`, IPv6) addresses,
// with `port` (host order); nullopt when it has none or the look-up fails.
// Blocks for as long as the resolver does.
std::optional<sockaddr_storage> look_up_host(const std::string &host, bool ipv6, uint16_t port);
