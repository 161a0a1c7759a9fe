// The TOS octet of a test session and the ECN field a reflector answers with.
#pragma once

#include <cstdint>
#include <cstring>

// The TOS octet of a session: the first octet on the wire of its
// TypePDescriptor shifted into the DSCP bits (its two top bits drop out, the
// ECN bits are 0).
inline uint8_t session_tos(const uint32_t &TypePDescriptor) {
    uint8_t first;
    std::memcpy(&first, &TypePDescriptor, 1);
    return static_cast<uint8_t>(first << 2);
}

// RFC 3168 section 5: the ECN field of an arriving TOS octet as the reflector
// returns it; CE (11) goes back as ECT(0) (10).
inline constexpr uint8_t reflected_ecn(uint8_t tos) {
    const uint8_t ecn = tos & 3;
    return ecn == 3 ? 2 : ecn;
}
