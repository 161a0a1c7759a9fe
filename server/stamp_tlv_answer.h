// The Session-Reflector's answer to the TLVs of a request (RFC 8972 section 4):
// Extra Padding, Location, Timestamp Information, Class of Service, Direct
// Measurement, Access Report, Follow-Up Telemetry and HMAC, the U, M and I
// flags, and a reply that keeps the request's length. Pure: no I/O, no
// allocation; called only for requests longer than their base packet.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/security/hmac_sha256.h"
#include "common/stamp_tlv.h"
#include "common/twamp.h"
#include "server/stamp_policies.h"

// What the reflector knows about one request, for the TLVs that report it.
struct StampTlvContext {
    sockaddr_storage sender = {};  // the source address and port as received
    sockaddr_storage local = {};   // the destination address and port as received
    uint8_t received_tos = 0;      // TOS / traffic class octet of the request
    StampTimestampInfo timestamp_info = {};  // the codes to report (section 4.3)
    uint64_t permitted_dscp = kEveryDscp;  // bit n: the reply may carry DSCP n (section 4.4)
    StampLocationReport location = StampLocationReport::kAll;  // what Location reports (section 4.2.2)
    // Direct Measurement (section 4.5): the session's counters, this request
    // and its reply included; without them the TLV comes back with U set.
    bool counters_known = false;
    uint32_t rx_count = 0;
    uint32_t tx_count = 0;
    // Follow-Up Telemetry (section 4.7).
    bool stateful = false;
    bool follow_up_known = false;   // the previous reply's transmit time is known
    uint32_t follow_up_seq = 0;     // that reply's Sequence Number (host order)
    TWAMPTimestamp follow_up_time = {};
    uint8_t follow_up_mode = 0;     // how that time was taken (section 5.5)
    // The HMAC TLV's key (section 4.8); none: an HMAC TLV fails.
    const HmacSha256 *key = nullptr;
    bool authenticated = false;     // the session is in authenticated mode
};

struct StampTlvAnswer {
    bool cos = false;            // a Class of Service TLV was answered
    uint8_t reply_dscp = 0;      // then: the DSCP the reply is sent with
    bool follow_up = false;      // a Follow-Up Telemetry TLV was answered
    bool integrity_failed = false;  // the TLVs came back with I set, unprocessed
    bool malformed = false;      // processing stopped at a malformed TLV
};

// Answers the TLVs of `request` in place in `reply` (both `length` octets;
// the TLVs start at `base`, 44 or 112; the reply's base is built, its
// Sequence Number final, and its octets from `base` on a copy of the
// request's). A verified HMAC TLV is computed anew over the reply.
StampTlvAnswer answer_stamp_tlvs(const uint8_t *request, uint8_t *reply, std::size_t base, std::size_t length,
                                 const StampTlvContext &context);
