// RFC 6038 reflect-octets as the client asks for it and reports it: a
// reflection carries, at the start of its padding, the octets the sender put
// at the start of its own (the Server octets as this client sends them); the
// packet codec checks each reflection.
#pragma once

#include <cstdint>
#include <string>

// The Length of padding to reflect this client asks for: the two octets that
// carry the Server octets (RFC 6038 section 4.3).
inline constexpr uint16_t kOctetsToReflect = 2;

// "Reflected octets differing: D of M reflections\n", or "" when D is 0.
std::string reflected_octets_line(uint32_t differing, uint64_t matched);
