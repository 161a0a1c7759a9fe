/*
 * Sorts the text of a target by its brackets and colons, then checks characters and ranges. A
 * leading '[' selects the bracketed form; otherwise no colon means a host alone, one colon a host
 * and a port, and more a bare IPv6 address. Each path passes the host through valid_host before
 * copying it to the result, and a failed check gives nullopt, not a half-filled result.
 */
#include "prober/probe_target.h"

#include <charconv>

namespace {

// A DNS name is at most 253 characters (RFC 1035 section 2.3.4, written
// without the final dot).
constexpr std::size_t kMaxHostLength = 253;

// Letters, digits, '-', '.', '_' (seen in real names) and ':' in addresses;
// '%' for an IPv6 zone.
bool host_character(char c, bool address) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    if (c == '-' || c == '.' || c == '_') {
        return true;
    }
    return address && (c == ':' || c == '%');
}

bool valid_host(std::string_view host, bool address) {
    if (host.empty() || host.size() > kMaxHostLength) {
        return false;
    }
    for (const char c : host) {
        if (!host_character(c, address)) {
            return false;
        }
    }
    return true;
}

// from_chars accepts no sign or leading space, and fails on empty text and on overflow. The check
// on `end` refuses trailing characters, so "80x" fails although 80 was read.
std::optional<uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<HostAndPort> parse_host_and_port(std::string_view text) {
    HostAndPort result;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view address = text.substr(1, close - 1);
        // For "[::1]:862" `close` is 4, the address "::1" and the rest ":862".
        const std::string_view rest = text.substr(close + 1);
        // The colon is required, so brackets around a name or an IPv4 address are refused.
        if (address.find(':') == std::string_view::npos || !valid_host(address, true)) {
            return std::nullopt;
        }
        result.host = address;
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            const auto port = parse_port(rest.substr(1));
            if (!port) {
                return std::nullopt;
            }
            result.port = *port;
        }
        return result;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (!valid_host(text, false)) {
            return std::nullopt;
        }
        result.host = text;
        return result;
    }
    if (text.find(':', colon + 1) != std::string_view::npos) {
        // Two colons or more: a bare IPv6 address, with no port.
        if (!valid_host(text, true)) {
            return std::nullopt;
        }
        result.host = text;
        return result;
    }
    const std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    // Empty parts fail here: ":80" has no host and "name:" has no port.
    if (!valid_host(host, false) || !port) {
        return std::nullopt;
    }
    result.host = host;
    result.port = *port;
    return result;
}
