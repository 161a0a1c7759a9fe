// Where the octets after a test packet's header begin (RFC 6038 section 4.2):
// a symmetrical-mode sender packet carries zero octets up to the length of
// the reflection's header, so that both directions carry the same length.
#pragma once

#include <cstdint>

inline constexpr uint8_t kSymmetricalMbz = 27;
inline constexpr uint8_t kSymmetricalDscpEcnMbz = 28;  // the reflection's header has two octets more

// Zero octets between the test-packet header and the padding for the agreed
// mode word: 27 in symmetrical mode, 28 with DSCP-ECN as well, else 0.
uint8_t mbz_offset_for(uint32_t workmode);
