// Octets written as hex text ("00 01 ff"), for packets given as test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> hex_octets(const std::string &text) {
    std::vector<uint8_t> octets;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else {
            continue;  // blanks separate octets
        }
        if (high < 0) {
            high = nibble;
        } else {
            octets.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return octets;
}
