// The STAMP Session-Reflector's base reply to one datagram (RFC 8762 section
// 4.3, the SSID of RFC 8972 section 3), unauthenticated and authenticated;
// the TLVs after the base are copied here and answered by answer_stamp_tlvs.
// Pure: no I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stamp.h"
#include "common/twamp.h"

enum class StampVerdict : uint8_t {
    kAnswer = 0,
    kTooShort,    // fewer than 14 octets: no sequence number, timestamp and error estimate
    kTruncated,   // MSG_TRUNC: longer than the 1472-octet buffer
};

// Whether a received datagram of `length` octets, received with `msg_flags`,
// is answered. Call it before a session number is used for the datagram.
StampVerdict classify_stamp_request(std::size_t length, int msg_flags);

// What the reflector contributes to a reply.
struct StampReflection {
    uint32_t seq_number;        // host order: the session's counter, or the request's number when stateless
    TWAMPTimestamp receive_time;  // network order
    uint16_t error_estimate;    // host order: the reflector's own (RFC 8762 section 4.3.1)
    uint8_t ttl;                // TTL / hop limit the request arrived with
};

// The reply buffer: as long as the longest request answered.
struct StampReply {
    alignas(StampReflectorPacket) uint8_t octets[kStampMaxPacket];
};

// Builds the reply to `request` (`length` octets, already classified
// kAnswer) in *reply and returns its length: 44 for a 14- to 43-octet request
// (RFC 8762 section 4.6), else `length`, with the SSID (octets 14-15) and
// octets 44 and beyond copied verbatim. Octets 38-39 and 41-43 are zero, and
// 14-15 for a request shorter than 44 (a TWAMP-Light one has no SSID); the
// send timestamp is left zero for set_stamp_send_time. Returns 0 (nothing
// built) for a length classify_stamp_request would not answer.
std::size_t build_stamp_reply(const uint8_t *request, std::size_t length, const StampReflection &reflection,
                              StampReply *reply);

// Writes the reply's Timestamp (octets 4-11); the last step before the send
// (RFC 8762 section 4.3.1: sampled when transmission begins).
void set_stamp_send_time(StampReply *reply, TWAMPTimestamp send_time);

// The authenticated reply (RFC 8762 section 4.3.2) to a request of
// `length` octets, at least 112 (else 0, nothing built): the base fields at
// their authenticated offsets, the SSID and octets 112 on copied, the HMAC
// field and the send timestamp left zero for set_stamp_auth_send_time and
// seal_stamp_packet.
std::size_t build_stamp_auth_reply(const uint8_t *request, std::size_t length, const StampReflection &reflection,
                                   StampReply *reply);

// Writes the authenticated reply's Timestamp (octets 16-23).
void set_stamp_auth_send_time(StampReply *reply, TWAMPTimestamp send_time);

// The request's sequence number (host order); `request` holds at least 14 octets.
uint32_t stamp_request_seq(const uint8_t *request);
