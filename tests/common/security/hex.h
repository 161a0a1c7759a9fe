// Octets as hex text and back (hex_octets), for writing test vectors as they
// are printed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/common/hex_octets.h"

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

// The first 16 octets of a vector, as one AES block.
inline std::span<const uint8_t, 16> block16(const std::vector<uint8_t> &v) {
    return std::span<const uint8_t, 16>(v.data(), 16);
}
