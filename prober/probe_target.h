// The target of a /probe request or a command-line host: HOST, HOST:PORT,
// [ADDRESS] or [ADDRESS]:PORT, or a bare IPv6 address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct HostAndPort {
    std::string host;
    uint16_t port = 0;  // 0: none given
};

// The host and port of `text`, or nullopt when it is not of a form above, the
// host holds a character that no name or address has, or the port is not
// 1 to 65535. The host is not looked up.
std::optional<HostAndPort> parse_host_and_port(std::string_view text);
