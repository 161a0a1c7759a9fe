// The senders a STAMP reflector answers: IPv4 and IPv6 CIDR prefixes given
// with --allow. An open reflector answers spoofed sources and can be aimed at
// third parties (RFC 4656 section 6.2), so nothing outside the list is answered.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct AllowPrefix {
    int family = 0;           // AF_INET or AF_INET6
    uint8_t address[16] = {};  // network order; IPv4 in the first 4 octets
    unsigned length = 0;      // prefix length in bits
};

// Parses "ADDRESS/LENGTH" (a bare address is a host prefix: /32 or /128).
// nullptr on success, else why it is refused: not an address, a length out
// of range for the family, or host bits set beyond the length.
const char *parse_allow_prefix(const char *text, AllowPrefix *prefix);

class AllowList {
public:
    void add(const AllowPrefix &prefix) { prefixes_.push_back(prefix); }
    bool empty() const { return prefixes_.empty(); }
    std::size_t size() const { return prefixes_.size(); }

    // True when the sender's address lies in one of the prefixes. An
    // IPv4-mapped IPv6 address (a dual-stack socket) is matched against the
    // IPv4 prefixes only. Other families never match.
    bool allows(const sockaddr_storage &sender) const { return first_match(sender) >= 0; }
    // The index of the first prefix (in the order added) that holds the
    // sender, as for allows; -1 when none does.
    int first_match(const sockaddr_storage &sender) const;

private:
    std::vector<AllowPrefix> prefixes_;
};
