// Sequence numbers compared as serial numbers (RFC 1982 section 3.2), so a
// 32-bit counter that wraps still compares right.
#pragma once

#include <cstdint>

// How far `later` is ahead of `earlier`: 1 to 2^31 - 1 means newer.
inline constexpr uint32_t kNewestSerialDistance = 0x7FFFFFFF;

inline constexpr bool serial_newer(uint32_t later, uint32_t earlier) {
    const uint32_t ahead = later - earlier;
    return ahead >= 1 && ahead <= kNewestSerialDistance;
}
