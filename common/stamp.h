// Unauthenticated STAMP test packets (RFC 8762 section 4.2.1 and 4.3.1) and
// the RFC 8972 section 4 TLV header, laid out exactly as on the wire. Every
// record holds network byte order. Octets 0-40 of the reflector packet sit
// where the TWAMP reflector packet has them (RFC 8762 section 4.6), so a
// TWAMP-Light reply reads through the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/twamp.h"
#include "common/wire_record_checks.h"

inline constexpr uint16_t kStampPort = 862;  // RFC 8762 section 4.1
inline constexpr std::size_t kStampBaseLength = 44;
// The shortest datagram answered: sequence number, timestamp and error
// estimate of a TWAMP-Light sender (RFC 4656 section 4.1.2).
inline constexpr std::size_t kStampMinRequest = kSenderHeaderLength;
inline constexpr std::size_t kStampMaxPacket = kMaxTestPacket;

// RFC 8972 section 4: TLV flags and the Extra Padding type.
inline constexpr uint8_t kStampTlvFlagUnrecognized = 0x80;
inline constexpr uint8_t kStampTlvExtraPadding = 1;

struct StampSenderPacket {
    uint32_t seq_number;
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint16_t ssid;  // RFC 8972 section 3; 0: none
    uint8_t mbz2[28];
};

struct StampReflectorPacket {
    uint32_t seq_number;
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint16_t ssid;  // the request's, copied (RFC 8972 section 3)
    TWAMPTimestamp receive_time;
    uint32_t sender_seq_number;
    TWAMPTimestamp sender_time;
    uint16_t sender_error_estimate;
    uint16_t mbz2;
    uint8_t sender_ttl;
    uint8_t mbz3[3];
};

struct StampTlvHeader {
    uint8_t flags;
    uint8_t type;
    uint16_t length;  // of the value only
};
inline constexpr std::size_t kStampTlvHeaderLength = 4;

TWAMP_CHECK_RECORD(StampSenderPacket, kStampBaseLength);
TWAMP_CHECK_FIELD(StampSenderPacket, seq_number, 0);
TWAMP_CHECK_FIELD(StampSenderPacket, time, 4);
TWAMP_CHECK_FIELD(StampSenderPacket, error_estimate, 12);
TWAMP_CHECK_FIELD(StampSenderPacket, ssid, 14);
TWAMP_CHECK_FIELD(StampSenderPacket, mbz2, 16);

TWAMP_CHECK_RECORD(StampReflectorPacket, kStampBaseLength);
TWAMP_CHECK_FIELD(StampReflectorPacket, seq_number, 0);
TWAMP_CHECK_FIELD(StampReflectorPacket, time, 4);
TWAMP_CHECK_FIELD(StampReflectorPacket, error_estimate, 12);
TWAMP_CHECK_FIELD(StampReflectorPacket, ssid, 14);
TWAMP_CHECK_FIELD(StampReflectorPacket, receive_time, 16);
TWAMP_CHECK_FIELD(StampReflectorPacket, sender_seq_number, 24);
TWAMP_CHECK_FIELD(StampReflectorPacket, sender_time, 28);
TWAMP_CHECK_FIELD(StampReflectorPacket, sender_error_estimate, 36);
TWAMP_CHECK_FIELD(StampReflectorPacket, mbz2, 38);
TWAMP_CHECK_FIELD(StampReflectorPacket, sender_ttl, 40);
TWAMP_CHECK_FIELD(StampReflectorPacket, mbz3, 41);

TWAMP_CHECK_RECORD(StampTlvHeader, kStampTlvHeaderLength);
TWAMP_CHECK_FIELD(StampTlvHeader, flags, 0);
TWAMP_CHECK_FIELD(StampTlvHeader, type, 1);
TWAMP_CHECK_FIELD(StampTlvHeader, length, 2);

// The fields a STAMP sender reads sit where the TWAMP reflector packet has them.
static_assert(offsetof(StampReflectorPacket, sender_seq_number) == offsetof(ReflectorUPacket, sender_seq_number));
static_assert(offsetof(StampReflectorPacket, sender_ttl) == offsetof(ReflectorUPacket, sender_ttl));
static_assert(offsetof(StampReflectorPacket, receive_time) == offsetof(ReflectorUPacket, receive_time));
