// Lengths of STAMP test packets a sender may choose, and the RFC 8972
// section 4.1 Extra Padding TLV that makes a packet longer than the base.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kStampDefaultLength = 44;
// A TLV needs its 4-octet header after the 44-octet base packet.
inline constexpr std::size_t kStampShortestPadded = 48;

// nullptr when `length` is a valid STAMP packet length (44, or 48 to 1472);
// else why it is refused, as a phrase for the caller's message.
const char *stamp_length_refusal(long length);

// Writes the Extra Padding TLV that fills `packet` from octet 44 up to
// `length` (flags U as a sender sends it, type 1, length - 48 zero octets of
// value). Nothing is written for a 44-octet packet. `length` must be valid.
void write_extra_padding(uint8_t *packet, std::size_t length);
