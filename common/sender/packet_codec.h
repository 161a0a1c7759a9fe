// The one test-packet codec of the senders: TWAMP-Test packets (RFC 5357
// section 4.1.2) in modes 1, 2, 4 and 8 (modes 2 and 4 in the layout of RFC
// 4656 section 4.1.2) and STAMP packets (RFC 8762 section 4.2), plain or
// authenticated, with the RFC 8972 TLVs and SSID. It builds and seals each
// packet, and opens and checks each reply into one reading: the figures the
// measurement engine takes and what the reply's STAMP extensions said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/measure/packet_outcome.h"
#include "common/security/hmac_sha256.h"
#include "common/security/session_keys.h"
#include "common/sender/packet_format.h"
#include "common/sender/stamp_reply_tlvs.h"
#include "common/sender/transmit_times.h"
#include "common/twamp.h"

enum class ReplyCheck {
    kReflection,       // opened and checked: a reflection
    kShort,            // too short to be one
    kUnauthenticated,  // authenticated modes: it does not open, or its HMAC does not verify
};

// How a reply arrived: T4 (network order), and its TTL and TOS.
struct ReplyArrival {
    TWAMPTimestamp time = {};
    uint8_t ttl = 0;
    uint8_t tos = 0;
};

// One reply as the codec read it.
struct ReplyReading {
    ReplyCheck check = ReplyCheck::kShort;
    uint32_t sender_sequence = 0;   // host order: the packet it reflects
    ReflectionFigures figures;
    bool kernel_send_time = false;  // the figures' T1 is the kernel's transmit time
    // STAMP only.
    uint16_t ssid = 0;              // host order, as the reply carries it
    StampReplyTlvs tlvs;            // read when TLVs were asked
};

class PacketCodec {
public:
    // `cipher`: the session's keys in TWAMP modes 2 and 4; `stamp_key`: the
    // key of authenticated STAMP. Either may be null where not needed; both
    // outlive the codec, and one thread uses them.
    PacketCodec(const PacketFormat &format, TestSessionCipher *cipher, const HmacSha256 *stamp_key);

    const PacketFormat &format() const { return format_; }

    // Writes packet `sequence` with `error_estimate` (host order): all but T1
    // and what covers T1 (mode 2 is sealed here: its T1 travels in clear).
    // False when sealing fails (keys missing or the cipher refused).
    bool build(uint32_t sequence, uint16_t error_estimate);

    // Writes T1 (network order) and what covers it: mode 4 encrypts it,
    // authenticated STAMP's HMAC covers it. The last step before the send.
    // False when sealing fails.
    bool stamp(const TWAMPTimestamp &t1);

    // The packet as built and stamped: format().length octets.
    std::span<const uint8_t> packet() const { return {packet_, format_.length}; }

    // Opens and checks the `length` octets of a datagram from the reflector
    // that arrived as `arrival` (its source already checked). T1 of the
    // figures is the kernel's transmit time where `times` has it.
    ReplyReading read(const uint8_t *octets, std::size_t length, const ReplyArrival &arrival,
                      const TransmitTimes *times);

private:
    bool build_twamp(uint32_t sequence, uint16_t error_estimate);
    ReplyCheck open_twamp(const uint8_t *octets, std::size_t length, ReflectorUPacket *view);
    ReplyCheck open_stamp(const uint8_t *octets, std::size_t length, ReflectorUPacket *view, ReplyReading *reading);

    PacketFormat format_;
    TestSessionCipher *cipher_;
    const HmacSha256 *stamp_key_;
    bool protected_;  // TWAMP modes 2 and 4
    StampTlvWalk tlv_walk_;  // where read() places a reply's TLVs
    alignas(8) uint8_t packet_[kMaxTestPacket] = {};
};
