/*
 * Computes or verifies the MAC that sits right behind the octets it covers; no length is passed,
 * so the caller must check the packet's size first.
 */
#include "common/security/stamp_auth.h"

#include <span>

bool seal_stamp_packet(const HmacSha256 &key, uint8_t *packet) {
    return key.compute({packet, kStampAuthCovered}, {},
                       std::span<uint8_t, kStampHmacLength>(packet + kStampAuthCovered, kStampHmacLength));
}

bool stamp_packet_verifies(const HmacSha256 &key, const uint8_t *packet) {
    return key.verify({packet, kStampAuthCovered}, {},
                      std::span<const uint8_t, kStampHmacLength>(packet + kStampAuthCovered, kStampHmacLength));
}
