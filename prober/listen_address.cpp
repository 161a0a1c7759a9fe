/*
 * Splits a listen address into host and port, strips the brackets of an IPv6 address and refuses
 * what does not fit the form.
 */
#include "prober/listen_address.h"

#include <charconv>

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    // The last colon, since an IPv6 address has its own: [::1]:80 splits into [::1] and 80.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
        return std::nullopt;
    }
    if (host.starts_with('[')) {
        // Empty brackets are refused here; stripped, they would become the empty host that means
        // every address.
        if (!host.ends_with(']') || host.size() < 3) {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}
