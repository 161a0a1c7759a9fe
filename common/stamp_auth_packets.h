// Authenticated STAMP test packets (RFC 8762 sections 4.2.2 and 4.3.2, with
// the SSID of RFC 8972 section 3), laid out as on the wire in network byte
// order: the HMAC (section 4.4) covers octets 0-95 and sits at 96-111; TLVs
// follow at 112. Sealing and checking are in common/security/stamp_auth.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/twamp.h"
#include "common/wire_record_checks.h"

inline constexpr std::size_t kStampAuthBaseLength = 112;
// Six blocks of 16 octets: 6 * 16 = 96, which is also the offset of hmac in both records; the
// 16-octet HMAC then ends the base at 112.
inline constexpr std::size_t kStampAuthCovered = 96;  // "the first six blocks"

// Field names match those of StampSenderPacket because sender_base in common/stamp_views.cpp fills
// either layout by name. It value-initializes the record, so time, the MBZ fields and hmac stay
// zero until a later step writes them.
struct StampAuthSenderPacket {
    uint32_t seq_number;
    uint8_t mbz1[12];
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint16_t ssid;
    // Pads from octet 28 to the HMAC: 28 + 68 = 96.
    uint8_t mbz2[68];
    uint8_t hmac[16];
};

// The MBZ fields make each group start on a 16-octet block: the sequence number at 0, time at 16,
// receive_time at 32, then the values copied from the request at 48 and 64, and sender_ttl at 80.
struct StampAuthReflectorPacket {
    uint32_t seq_number;
    uint8_t mbz1[12];
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint16_t ssid;
    uint8_t mbz2[4];
    TWAMPTimestamp receive_time;
    uint8_t mbz3[8];
    uint32_t sender_seq_number;
    uint8_t mbz4[12];
    TWAMPTimestamp sender_time;
    uint16_t sender_error_estimate;
    // Fills the block that sender_time opens: 64 + 8 + 2 + 6 = 80.
    uint8_t mbz5[6];
    uint8_t sender_ttl;
    uint8_t mbz6[15];
    uint8_t hmac[16];
};

TWAMP_CHECK_RECORD(StampAuthSenderPacket, kStampAuthBaseLength);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, seq_number, 0);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, mbz1, 4);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, time, 16);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, error_estimate, 24);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, ssid, 26);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, mbz2, 28);
TWAMP_CHECK_FIELD(StampAuthSenderPacket, hmac, 96);

// Offsets are those of the wire, so resizing one field shifts every field after it unless the
// neighbouring MBZ field absorbs the difference.
TWAMP_CHECK_RECORD(StampAuthReflectorPacket, kStampAuthBaseLength);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, seq_number, 0);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz1, 4);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, time, 16);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, error_estimate, 24);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, ssid, 26);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz2, 28);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, receive_time, 32);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz3, 40);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, sender_seq_number, 48);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz4, 52);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, sender_time, 64);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, sender_error_estimate, 72);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz5, 74);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, sender_ttl, 80);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, mbz6, 81);
TWAMP_CHECK_FIELD(StampAuthReflectorPacket, hmac, 96);
