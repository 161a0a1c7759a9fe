/*
 * Tries the text as an address literal first and as a name only if that finds nothing. own_address
 * compares raw address bytes with the getifaddrs list; names are compared in lower case with
 * gethostname's. Nothing is cached, and a failed system call counts as no match.
 */
#include "prober/own_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool own_address(const std::string &host) {
    unsigned char wanted[16] = {};
    int family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), wanted) != 1) {
        if (inet_pton(AF_INET6, host.c_str(), wanted) != 1) {
            return false;
        }
        family = AF_INET6;
    }
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs *a = all; a != nullptr && !found; a = a->ifa_next) {
        // An interface may have no address, and the family must match before the casts below.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family) {
            continue;
        }
        if (family == AF_INET) {
            found = std::memcmp(&reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, wanted, 4) == 0;
        } else {
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr, wanted, 16) == 0;
        }
    }
    freeifaddrs(all);
    return found;
}

}  // namespace

bool is_own_host(const std::string &host) {
    if (own_address(host)) {
        return true;
    }
    // The last byte stays zero, so even a cut name is terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return false;
    }
    const std::string mine = lower(name);
    const std::string theirs = lower(host);
    // "site-a" is also "site-a.example.net", and the other way round.
    const auto short_name = [](const std::string &n) { return n.substr(0, n.find('.')); };
    // A short name matches a full one, but two full names must be equal: site-a.example.org is not
    // site-a.example.net.
    return theirs == mine || (theirs.find('.') == std::string::npos && theirs == short_name(mine)) ||
           (mine.find('.') == std::string::npos && short_name(theirs) == mine);
}
