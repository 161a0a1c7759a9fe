// The fields of a STAMP test packet moved between its unauthenticated
// (RFC 8762 sections 4.2.1, 4.3.1) and authenticated (4.2.2, 4.3.2) layouts,
// the SSID of RFC 8972 section 3 included. Only the named fields move; MBZ,
// HMAC and what follows the base packet do not. Pure functions.
#pragma once

#include <cstdint>

#include "common/stamp.h"
#include "common/stamp_auth_packets.h"
#include "common/twamp.h"

// The reflector's own fields of a reply, network order.
struct StampReflectorFields {
    uint32_t seq_number = 0;
    uint16_t error_estimate = 0;
    TWAMPTimestamp receive_time = {};  // T2
    uint8_t ttl = 0;                   // the request's, as it arrived
};

// The base of a sender's request: sequence number, error estimate and SSID
// (network order); T1 is left zero for the last step before the send.
StampSenderPacket stamp_sender_base(uint32_t seq_number, uint16_t error_estimate, uint16_t ssid);
StampAuthSenderPacket stamp_auth_sender_base(uint32_t seq_number, uint16_t error_estimate, uint16_t ssid);

// The base of the reply to `request` (RFC 8762 section 4.3): the request's
// sequence number, T1, error estimate and SSID with the reflector's fields;
// T3 left zero for the last step before the send.
StampReflectorPacket stamp_reply_base(const StampSenderPacket &request, const StampReflectorFields &own);
StampAuthReflectorPacket stamp_reply_base(const StampAuthSenderPacket &request, const StampReflectorFields &own);

// An authenticated reply's fields in the unauthenticated layout.
StampReflectorPacket stamp_reply_view(const StampAuthReflectorPacket &reply);
