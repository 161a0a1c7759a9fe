// Which targets /probe may send to: addresses, prefixes (ADDRESS/BITS) and
// host names. A request's host is matched as it is written: an address
// against the addresses and prefixes, a name against the names (without
// case; a name is never looked up here, so a name that is not listed is
// refused even where its addresses are).
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TargetAllowList {
public:
    // One entry of allowed_targets; nullptr when it is well formed, else why not.
    const char *add(std::string_view entry);

    bool allows(std::string_view host) const;
    bool empty() const { return prefixes_.empty() && names_.empty(); }

private:
    struct Prefix {
        int family = AF_INET;
        unsigned char octets[16] = {};
        unsigned bits = 0;
    };
    std::vector<Prefix> prefixes_;
    std::vector<std::string> names_;  // lower case
};
