// A --web.listen-address: HOST:PORT, [ADDRESS]:PORT, or :PORT for every
// address of both families.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ListenAddress {
    std::string host;   // empty: every address (IPv6 and IPv4)
    uint16_t port = 0;  // 0: one the kernel chooses (tests)
};

// nullopt when `text` is not of a form above or the port is not 0 to 65535.
std::optional<ListenAddress> parse_listen_address(std::string_view text);
