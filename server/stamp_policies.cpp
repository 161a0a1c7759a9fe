/*
 * Turns the texts of three STAMP policy options into the values the reflector works with, and
 * trims session keys to the chosen elements. The parsers return null on success, otherwise a text
 * naming what is accepted, and write their output only once the whole text has passed, so a
 * refusal leaves the caller's value untouched. The element bits from the session-key parser are
 * what the trimming function later tests on each key.
 */
#include "server/stamp_policies.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long kHighestDscp = 63;

// `text` as a whole DSCP, 0 to 63.
bool read_dscp(const std::string &text, long *dscp) {
    // strtol would accept leading spaces and a sign and stop at trailing letters, so only pure
    // digit strings get that far.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    const long value = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value > kHighestDscp) {
        return false;
    }
    *dscp = value;
    return true;
}

}  // namespace

const char *parse_stamp_cos(const char *text, uint64_t *mask) {
    if (std::strcmp(text, "accept") == 0) {
        *mask = kEveryDscp;
        return nullptr;
    }
    if (std::strcmp(text, "ignore") == 0) {
        *mask = 0;
        return nullptr;
    }
    const char *why = "accept, ignore, or DSCP values 0 to 63 and ranges such as 10-14, separated by commas";
    // One bit per DSCP: "0,10-14" sets bit 0 and bits 10 to 14, giving 0x7C01.
    uint64_t bits = 0;
    const std::string list = text;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::size_t dash = item.find('-');
        long low = 0;
        long high = 0;
        // Without a dash both reads see the whole item, so "46" becomes the range 46 to 46.
        // Refused are "14-10", "10-", "1-2-3" and the empty item a trailing comma leaves.
        if (!read_dscp(item.substr(0, dash), &low) ||
            !read_dscp(dash == std::string::npos ? item : item.substr(dash + 1), &high) || high < low) {
            return why;
        }
        for (long dscp = low; dscp <= high; ++dscp) {
            // The 64-bit one keeps shifts up to 63 defined; overlapping ranges merge harmlessly.
            bits |= uint64_t{1} << dscp;
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    *mask = bits;
    return nullptr;
}

const char *parse_stamp_location(const char *text, StampLocationReport *report) {
    if (std::strcmp(text, "all") == 0) {
        *report = StampLocationReport::kAll;
    } else if (std::strcmp(text, "ports") == 0) {
        *report = StampLocationReport::kPorts;
    } else if (std::strcmp(text, "none") == 0) {
        *report = StampLocationReport::kNone;
    } else {
        return "all, ports or none";
    }
    return nullptr;
}

const char *parse_stamp_session_key(const char *text, uint8_t *elements) {
    const char *why = "ssid, address and port, one or more, separated by commas";
    uint8_t found = 0;
    const std::string list = text;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint8_t element = 0;
        if (item == "ssid") {
            element = kStampKeySsid;
        } else if (item == "address") {
            element = kStampKeyAddress;
        } else if (item == "port") {
            element = kStampKeyPort;
        }
        // Zero means an unknown or empty item. A repeated name is refused too, while "ssid,port"
        // yields 1 | 4 = 5.
        if (element == 0 || (found & element) != 0) {
            return why;
        }
        found |= element;
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    *elements = found;
    return nullptr;
}

// Works on its own copy of the key. Requests differing only in zeroed fields end up with equal
// keys, hence one session.
StampSessionKey keep_key_elements(StampSessionKey key, uint8_t elements) {
    if ((elements & kStampKeySsid) == 0) {
        key.ssid = 0;
    }
    if ((elements & kStampKeyAddress) == 0) {
        std::memset(key.sender, 0, sizeof key.sender);
        std::memset(key.local, 0, sizeof key.local);
    }
    if ((elements & kStampKeyPort) == 0) {
        key.sender_port = 0;
    }
    return key;
}
