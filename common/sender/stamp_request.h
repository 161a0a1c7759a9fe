// What a STAMP Session-Sender asks of the reflector beyond the base packet:
// the RFC 8972 TLVs (location, timestamp-info, cos=DSCP, direct,
// follow-up), its SSID (section 3) and authenticated mode (RFC 8762
// section 4.4); and the request packet that carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/security/hmac_sha256.h"
#include "common/twamp.h"

struct StampExtensionSettings {
    bool location = false;
    bool timestamp_info = false;
    std::optional<uint8_t> cos;  // the DSCP asked for the reply
    bool direct = false;
    bool follow_up = false;
    uint16_t ssid = 0;            // host order; 0: none
    bool authenticated = false;   // with a key: the 112-octet base and HMACs
    bool zero_padding = false;    // Extra Padding of zeros; else pseudo-random (RFC 8972 section 4.1)

    bool any_tlv() const { return location || timestamp_info || cos || direct || follow_up; }
    // True when the packet is more than a base with Extra Padding.
    bool extended() const { return any_tlv() || ssid != 0 || authenticated; }
    bool operator==(const StampExtensionSettings &) const = default;
};

// Takes one TLV name (location, timestamp-info, cos=DSCP, direct,
// follow-up) into *ext; nullptr, or why it is refused.
const char *take_stamp_tlv(const char *value, StampExtensionSettings *ext);

// The octets a packet needs for the base (44, or 112 authenticated) and the
// asked TLVs, the HMAC TLV included where authenticated mode needs it.
std::size_t stamp_extension_length(const StampExtensionSettings &ext);

// Empty when `length` holds the base and the TLVs, with room for an Extra
// Padding TLV (at least 4 octets) in what is left; else why not.
std::string stamp_extension_length_refusal(const StampExtensionSettings &ext, std::size_t length);

// Writes request `index` of `length` octets (at least stamp_extension_length)
// into `packet`: the base (authenticated layout with `key`) with
// `error_estimate` (host order) and the SSID, the asked TLVs with U set,
// Extra Padding filling the rest (pseudo-random octets, a different run for
// each packet, unless ext.zero_padding) and, authenticated with a TLV, the HMAC TLV
// last. T1 and the base HMAC are left to stamp_request_time. False when the
// HMAC TLV cannot be computed.
bool write_stamp_request(uint8_t *packet, std::size_t length, uint32_t index, uint16_t error_estimate,
                         const StampExtensionSettings &ext, const HmacSha256 *key);

// Writes T1 (network order) into the request and, with `key`, the base HMAC
// that covers it. False when the HMAC cannot be computed.
bool stamp_request_time(uint8_t *packet, const TWAMPTimestamp &t1, const HmacSha256 *key);
