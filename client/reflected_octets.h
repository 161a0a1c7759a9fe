// RFC 6038 reflect-octets, the client's check of what comes back: a
// reflection carries, at the start of its padding, the octets the sender put
// at the start of its own (the Server octets as this client sends them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Length of padding to reflect this client asks for: the two octets that
// carry the Server octets (RFC 6038 section 4.3).
inline constexpr uint16_t kOctetsToReflect = 2;

// True when the `length` octets of a reflection as received (in modes 2 and 4
// its padding travels in the clear) hold `expected` (network order) where
// `workmode` puts the reflected octets; a reflection too short to hold them
// differs.
bool reflected_octets_match(const void *reflection, std::size_t length, uint32_t workmode, uint16_t expected);

// "Reflected octets differing: D of M reflections\n", or "" when D is 0.
std::string reflected_octets_line(uint32_t differing, uint64_t matched);
