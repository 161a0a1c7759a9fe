/*
 * Decides whether a host text matches a configured list. add() sorts each entry into an address
 * prefix or a host name, and allows() tests a host against the prefixes if it parses as an
 * address, else against the names. Both go through the same parser and the same lower-casing, so
 * the two sides compare in one form.
 */
#include "prober/target_allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "prober/probe_target.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!out.empty() && out.back() == '.') {
        out.pop_back();  // the root's dot: the same name
    }
    return out;
}

// The family and octets of an address literal (no brackets, no port).
bool address_of(std::string_view text, int *family, unsigned char (&octets)[16]) {
    // inet_pton needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), octets) == 1) {
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, copy.c_str(), octets) == 1) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

// Compares the first `bits` bits. With 0 bits it matches everything; with a whole number of octets
// it returns before it would read the octet after the last.
bool within(const unsigned char *a, const unsigned char *b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

const char *TargetAllowList::add(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    Prefix prefix;
    if (address_of(entry.substr(0, slash), &prefix.family, prefix.octets)) {
        const unsigned most = prefix.family == AF_INET ? 32 : 128;
        // A bare address is a prefix of full length, so it matches only itself.
        prefix.bits = most;
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix.bits);
            if (bits.empty() || ec != std::errc{} || end != bits.data() + bits.size() || prefix.bits > most) {
                return "not ADDRESS/BITS with BITS at most 32 (IPv4) or 128 (IPv6)";
            }
        }
        prefixes_.push_back(prefix);
        return nullptr;
    }
    // A slash, port or bracket rules out a name. A refused entry stores nothing.
    const auto parsed = parse_host_and_port(entry);
    if (slash != std::string_view::npos || !parsed || parsed->port != 0 || entry.front() == '[') {
        return "not an address, ADDRESS/BITS or a host name";
    }
    names_.push_back(lower(entry));
    return nullptr;
}

bool TargetAllowList::allows(std::string_view host) const {
    int family = 0;
    unsigned char octets[16] = {};
    if (address_of(host, &family, octets)) {
        // An IPv4-mapped IPv6 address is the IPv4 address it carries.
        if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(octets))) {
            family = AF_INET;
            std::memmove(octets, octets + 12, 4);
        }
        return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const Prefix &p) {
            return p.family == family && within(p.octets, octets, p.bits);
        });
    }
    const std::string name = lower(host);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}
