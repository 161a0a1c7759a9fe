// Hex text to octets and back, for writing test vectors as they are printed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        }
        if (v < 0) {
            continue;  // spaces and separators
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::span<const uint8_t> octets) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t o : octets) {
        out += digits[o >> 4];
        out += digits[o & 15];
    }
    return out;
}

// A range of n octets counting up from `first` (the vectors' 1011..1f style).
inline std::vector<uint8_t> counting(uint8_t first, std::size_t n) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}
