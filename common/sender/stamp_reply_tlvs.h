// What a STAMP reply's TLVs say (RFC 8972 section 4, the Session-Sender's
// rules): each asked kind answered, not supported (U set) or malformed (M
// set), never read as data unless answered; an I flag or a failed HMAC TLV
// discards them all. And the authenticated reply opened into the
// unauthenticated layout the rest of the sender reads. Pure.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/security/hmac_sha256.h"
#include "common/stamp_tlv.h"
#include "common/twamp.h"

enum class StampTlvStatus : uint8_t {
    kAbsent = 0,      // not in the reply (or not asked)
    kAnswered,
    kNotSupported,    // U set
    kMalformed,       // M set
    kIntegrityFailed, // I set, or the reply's HMAC TLV does not verify
};

const char *stamp_tlv_status_text(StampTlvStatus status);

struct StampReplyTlvs {
    StampTlvStatus location = StampTlvStatus::kAbsent;
    sockaddr_storage seen_sender = {};     // the source address and port the reflector saw
    sockaddr_storage seen_reflector = {};  // the destination address and port it saw
    StampTlvStatus timestamp_info = StampTlvStatus::kAbsent;
    StampTimestampInfo clock = {};
    StampTlvStatus cos = StampTlvStatus::kAbsent;
    StampCosFields cos_fields = {};
    StampTlvStatus direct = StampTlvStatus::kAbsent;
    StampDirectMeasurement counters = {};  // host order
    StampTlvStatus follow_up = StampTlvStatus::kAbsent;
    uint32_t follow_up_seq = 0;            // host order
    TWAMPTimestamp follow_up_time = {};    // network order; zero: none
    uint8_t follow_up_mode = 0;
    StampTlvStatus hmac = StampTlvStatus::kAbsent;
};

// Reads the TLVs of a `length`-octet reply whose TLVs start at `base`.
// `key`: the HMAC TLV is checked (authenticated mode), over the reply's
// Sequence Number and the TLVs before it. `walk` is the reader's own table of
// TLV places (too large for the stack), overwritten by each call.
StampReplyTlvs read_stamp_reply_tlvs(const uint8_t *reply, std::size_t length, std::size_t base,
                                     const HmacSha256 *key, StampTlvWalk *walk);

// An authenticated reply (RFC 8762 section 4.3.2) of *length octets: false
// when it is shorter than 112 octets or its HMAC does not verify; else it is
// rewritten in place into the unauthenticated layout (the base fields at
// their 44-octet offsets, the TLVs moved to 44) and *length shortened by 68.
bool open_stamp_auth_reply(uint8_t *reply, std::size_t *length, const HmacSha256 &key);
