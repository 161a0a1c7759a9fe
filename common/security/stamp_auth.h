// The HMAC of authenticated STAMP test packets (RFC 8762 section 4.4):
// HMAC-SHA-256-128 over octets 0-95, placed at 96-111.
#pragma once

#include <cstdint>

#include "common/security/hmac_sha256.h"
#include "common/stamp_auth_packets.h"

// Writes the HMAC of octets 0-95 of `packet` (at least 112 octets) into
// octets 96-111; false when the MAC could not be computed.
bool seal_stamp_packet(const HmacSha256 &key, uint8_t *packet);

// True when octets 96-111 of `packet` (at least 112 octets) are the HMAC of
// octets 0-95.
bool stamp_packet_verifies(const HmacSha256 &key, const uint8_t *packet);
