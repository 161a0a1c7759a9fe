// The TLVs of RFC 8972 section 4 as fixed-layout records, and the bounded walk
// over a TLV area. Shared by the Session-Sender and the Session-Reflector.
// Every record holds network byte order; a TLV is the 4-octet StampTlvHeader
// (common/stamp.h) followed by its value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/stamp.h"
#include "common/twamp.h"
#include "common/wire_record_checks.h"

// RFC 8972 section 4, Figure 6 (registry: section 5.2).
inline constexpr uint8_t kStampTlvFlagMalformed = 0x40;
inline constexpr uint8_t kStampTlvFlagIntegrity = 0x20;

// STAMP TLV Types (RFC 8972 section 5.1).
inline constexpr uint8_t kStampTlvLocation = 2;
inline constexpr uint8_t kStampTlvTimestampInfo = 3;
inline constexpr uint8_t kStampTlvClassOfService = 4;
inline constexpr uint8_t kStampTlvDirectMeasurement = 5;
inline constexpr uint8_t kStampTlvAccessReport = 6;
inline constexpr uint8_t kStampTlvFollowUp = 7;
inline constexpr uint8_t kStampTlvHmac = 8;
inline constexpr uint8_t kStampTlvPrivateFirst = 252;  // to 254: a 4-octet enterprise code first
inline constexpr uint8_t kStampTlvPrivateLast = 254;

// Location sub-TLV types (RFC 8972 section 5.3): requests 1, 4, 7 and the
// answers that take their place.
inline constexpr uint8_t kStampSubSourceMac = 1;
inline constexpr uint8_t kStampSubSourceEui48 = 2;
inline constexpr uint8_t kStampSubSourceEui64 = 3;
inline constexpr uint8_t kStampSubDestinationIp = 4;
inline constexpr uint8_t kStampSubDestinationIpv4 = 5;
inline constexpr uint8_t kStampSubDestinationIpv6 = 6;
inline constexpr uint8_t kStampSubSourceIp = 7;
inline constexpr uint8_t kStampSubSourceIpv4 = 8;
inline constexpr uint8_t kStampSubSourceIpv6 = 9;

// Synchronization sources and timestamping methods (RFC 8972 sections 5.4, 5.5).
inline constexpr uint8_t kStampSyncNtp = 1;
inline constexpr uint8_t kStampSyncPtp = 2;
inline constexpr uint8_t kStampSyncFreeRunning = 5;
inline constexpr uint8_t kStampMethodHardware = 1;
inline constexpr uint8_t kStampMethodSoftwareLocal = 2;
inline constexpr uint8_t kStampMethodControlPlane = 3;

// Access Report IDs and Return Codes (RFC 8972 sections 4.6, 5.6).
inline constexpr uint8_t kStampAccess3gpp = 1;
inline constexpr uint8_t kStampAccessNon3gpp = 2;

// Location (type 2): the ports come first, then the sub-TLVs (section 4.2).
struct StampLocationPorts {
    uint16_t destination_port;
    uint16_t source_port;
};
inline constexpr std::size_t kStampLocationPortsLength = 4;

// The address sub-TLVs 4 to 9: 16 octets, an IPv4 address in the first 4.
struct StampAddressSubTlv {
    StampTlvHeader header;
    uint8_t address[16];
};
inline constexpr uint16_t kStampAddressSubLength = 16;

// The MAC sub-TLVs 1 to 3: an EUI-48 in the first 6 octets, or an EUI-64.
struct StampMacSubTlv {
    StampTlvHeader header;
    uint8_t address[8];
};
inline constexpr uint16_t kStampMacSubLength = 8;

// Timestamp Information (type 3, section 4.3), optional sub-TLVs after it.
struct StampTimestampInfo {
    uint8_t sync_src_in;
    uint8_t timestamp_in;
    uint8_t sync_src_out;
    uint8_t timestamp_out;
};
inline constexpr uint16_t kStampTimestampInfoLength = 4;

// Class of Service (type 4, section 4.4): DSCP1 (6 bits), DSCP2 (6), ECN (2),
// RP (2), then 16 reserved bits; `word` holds the first 16 bits.
struct StampClassOfService {
    uint16_t word;
    uint16_t reserved;
};
inline constexpr uint16_t kStampClassOfServiceLength = 4;

struct StampCosFields {
    uint8_t dscp1;
    uint8_t dscp2;
    uint8_t ecn;
    uint8_t rp;
};
StampCosFields read_stamp_cos(const StampClassOfService &cos);
StampClassOfService make_stamp_cos(const StampCosFields &fields);

// Direct Measurement (type 5, section 4.5): the three 32-bit counters.
struct StampDirectMeasurement {
    uint32_t s_txc;
    uint32_t r_rxc;
    uint32_t r_txc;
};
inline constexpr uint16_t kStampDirectMeasurementLength = 12;

// Access Report (type 6, section 4.6): ID in the high 4 bits of octet 0.
struct StampAccessReport {
    uint8_t id_resv;
    uint8_t return_code;
    uint16_t reserved;
};
inline constexpr uint16_t kStampAccessReportLength = 4;

// Follow-Up Telemetry (type 7, section 4.7).
struct StampFollowUp {
    uint32_t seq_number;
    TWAMPTimestamp timestamp;
    uint8_t mode;
    uint8_t reserved[3];
};
inline constexpr uint16_t kStampFollowUpLength = 16;

// HMAC (type 8, section 4.8).
inline constexpr uint16_t kStampHmacTlvLength = 16;

TWAMP_CHECK_RECORD(StampLocationPorts, kStampLocationPortsLength);
TWAMP_CHECK_FIELD(StampLocationPorts, destination_port, 0);
TWAMP_CHECK_FIELD(StampLocationPorts, source_port, 2);
TWAMP_CHECK_RECORD(StampAddressSubTlv, kStampTlvHeaderLength + kStampAddressSubLength);
TWAMP_CHECK_FIELD(StampAddressSubTlv, header, 0);
TWAMP_CHECK_FIELD(StampAddressSubTlv, address, 4);
TWAMP_CHECK_RECORD(StampMacSubTlv, kStampTlvHeaderLength + kStampMacSubLength);
TWAMP_CHECK_FIELD(StampMacSubTlv, header, 0);
TWAMP_CHECK_FIELD(StampMacSubTlv, address, 4);
TWAMP_CHECK_RECORD(StampTimestampInfo, kStampTimestampInfoLength);
TWAMP_CHECK_FIELD(StampTimestampInfo, sync_src_in, 0);
TWAMP_CHECK_FIELD(StampTimestampInfo, timestamp_in, 1);
TWAMP_CHECK_FIELD(StampTimestampInfo, sync_src_out, 2);
TWAMP_CHECK_FIELD(StampTimestampInfo, timestamp_out, 3);
TWAMP_CHECK_RECORD(StampClassOfService, kStampClassOfServiceLength);
TWAMP_CHECK_FIELD(StampClassOfService, word, 0);
TWAMP_CHECK_FIELD(StampClassOfService, reserved, 2);
TWAMP_CHECK_RECORD(StampDirectMeasurement, kStampDirectMeasurementLength);
TWAMP_CHECK_FIELD(StampDirectMeasurement, s_txc, 0);
TWAMP_CHECK_FIELD(StampDirectMeasurement, r_rxc, 4);
TWAMP_CHECK_FIELD(StampDirectMeasurement, r_txc, 8);
TWAMP_CHECK_RECORD(StampAccessReport, kStampAccessReportLength);
TWAMP_CHECK_FIELD(StampAccessReport, id_resv, 0);
TWAMP_CHECK_FIELD(StampAccessReport, return_code, 1);
TWAMP_CHECK_FIELD(StampAccessReport, reserved, 2);
TWAMP_CHECK_RECORD(StampFollowUp, kStampFollowUpLength);
TWAMP_CHECK_FIELD(StampFollowUp, seq_number, 0);
TWAMP_CHECK_FIELD(StampFollowUp, timestamp, 4);
TWAMP_CHECK_FIELD(StampFollowUp, mode, 12);
TWAMP_CHECK_FIELD(StampFollowUp, reserved, 13);

// At most this many TLVs fit after the 44-octet base in a 1472-octet packet.
inline constexpr std::size_t kStampMaxTlvs = (kStampMaxPacket - kStampBaseLength) / kStampTlvHeaderLength;

struct StampTlvPlace {
    uint16_t offset;  // of the Flags octet, from the start of the area
    uint8_t type;
    uint16_t length;  // of the value
};

// The TLVs of an area, in order, each lying wholly inside it. `malformed`
// when the walk stopped at `malformed_at` because fewer than 4 octets were
// left or a Length reached beyond the area (RFC 8972 section 4).
struct StampTlvWalk {
    std::array<StampTlvPlace, kStampMaxTlvs> tlvs;
    std::size_t count = 0;
    bool malformed = false;
    std::size_t malformed_at = 0;
};

// Walks `length` octets of TLVs; never reads outside them.
void walk_stamp_tlvs(const uint8_t *area, std::size_t length, StampTlvWalk *walk);

// Whether `length` is a valid value length for `type` (RFC 8972 sections
// 4.1 to 4.8; Private Use needs its enterprise code). A type this system does
// not know is valid with any length.
bool stamp_tlv_length_valid(uint8_t type, uint16_t length);
