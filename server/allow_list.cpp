/*
 * Turns the text of an allowed prefix into a checked AllowPrefix and finds which stored prefix
 * holds a sender. Parsing fixes the family first, since the longest length and the host-bit check
 * both depend on it. Matching reduces the sender to a family and a pointer to network-order
 * octets, then tries the prefixes in turn.
 */
#include "server/allow_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

// INET6_ADDRSTRLEN already counts the terminating null, so the extra 4 make room for "/128".
constexpr std::size_t kLongestPrefixText = INET6_ADDRSTRLEN + 4;

bool prefix_contains(const AllowPrefix &prefix, int family, const uint8_t *address) {
    if (prefix.family != family) {
        return false;
    }
    const unsigned whole = prefix.length / 8;
    if (std::memcmp(prefix.address, address, whole) != 0) {
        return false;
    }
    const unsigned bits = prefix.length % 8;
    // Returning here also keeps a /32 or /128 from reading the octet past the end of the address.
    if (bits == 0) {
        return true;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
    return (prefix.address[whole] & mask) == (address[whole] & mask);
}

bool host_bits_clear(const AllowPrefix &prefix) {
    const unsigned octets = prefix.family == AF_INET ? 4 : 16;
    for (unsigned bit = prefix.length; bit < octets * 8; ++bit) {
        if ((prefix.address[bit / 8] & (0x80 >> (bit % 8))) != 0) {
            return false;
        }
    }
    return true;
}

// Digits only, no sign or blank: "33", "0"; at most three.
bool parse_length(const char *text, unsigned *length) {
    const std::size_t digits = std::strlen(text);
    // Three digits cap the value at 999, so the sum below cannot overflow; the caller checks the
    // family's range.
    if (digits == 0 || digits > 3) {
        return false;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *length = value;
    return true;
}

}  // namespace

const char *parse_allow_prefix(const char *text, AllowPrefix *prefix) {
    if (std::strlen(text) >= kLongestPrefixText) {
        return "not an address";
    }
    char address[kLongestPrefixText];
    std::strcpy(address, text);
    char *slash = std::strchr(address, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    // Filled locally, so a refused text leaves the caller's *prefix untouched.
    AllowPrefix parsed;
    if (inet_pton(AF_INET, address, parsed.address) == 1) {
        parsed.family = AF_INET;
    } else if (inet_pton(AF_INET6, address, parsed.address) == 1) {
        parsed.family = AF_INET6;
    } else {
        return "not an address";
    }
    const unsigned longest = parsed.family == AF_INET ? 32 : 128;
    parsed.length = longest;
    if (slash != nullptr && (!parse_length(slash + 1, &parsed.length) || parsed.length > longest)) {
        return parsed.family == AF_INET ? "prefix length not 0 to 32" : "prefix length not 0 to 128";
    }
    if (!host_bits_clear(parsed)) {
        return "host bits set beyond the prefix length";
    }
    *prefix = parsed;
    return nullptr;
}

int AllowList::first_match(const sockaddr_storage &sender) const {
    int family = sender.ss_family;
    const uint8_t *address = nullptr;
    if (family == AF_INET) {
        address = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in &>(sender).sin_addr);
    } else if (family == AF_INET6) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 &>(sender).sin6_addr;
        address = a6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            family = AF_INET;
            address = a6.s6_addr + 12;
        }
    } else {
        return -1;
    }
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
        if (prefix_contains(prefixes_[i], family, address)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
