// TWAMP-Test packets of modes 2 (authenticated) and 4 (encrypted): the
// 48-octet sender header (RFC 4656 section 4.1.2, adopted by RFC 5357
// section 4.1.2) and the 112-octet reflector header (RFC 5357 section 4.2.1,
// length as corrected by erratum 5045). Mode 2 encrypts block 0 with AES-ECB;
// mode 4 encrypts 32 (sender) or 96 (reflector) octets with AES-CBC and a
// zero IV for every packet. The HMAC covers exactly the encrypted octets, in
// plaintext, and travels in clear; padding is neither encrypted nor
// authenticated. Modes 1 and 8 send unauthenticated packets: their calls
// below change nothing and always succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/security/session_keys.h"
#include "common/twamp.h"
#include "common/wire_record_checks.h"

struct SenderAPacket {
    uint32_t seq_number;
    uint8_t MBZ1[12];
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint8_t MBZ2[6];
    uint8_t HMAC[16];
    uint8_t padding[kMaxTestPacket - 48];
};

struct ReflectorAPacket {
    uint32_t seq_number;
    uint8_t MBZ1[12];
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint8_t MBZ2[6];
    TWAMPTimestamp receive_time;
    uint8_t MBZ3[8];
    uint32_t sender_seq_number;
    uint8_t MBZ4[12];
    TWAMPTimestamp sender_time;
    uint16_t sender_error_estimate;
    uint8_t MBZ5[6];
    uint8_t sender_ttl;
    uint8_t sender_tos;  // DSCP-ECN mode only, else zero
    uint8_t MBZ6[14];
    uint8_t HMAC[16];
    uint8_t padding[kMaxTestPacket - 112];
};

inline constexpr std::size_t kSenderAHeaderLength = 48;
inline constexpr std::size_t kReflectorAHeaderLength = 112;

// Lengths that depend on the agreed mode word.
struct TestPacketLayout {
    std::size_t sender_header;     // 14, or 48 in modes 2 and 4: the sender's padding starts here
    std::size_t reflector_header;  // 41, or 112: the shortest reflection
    std::size_t min_length;        // the shortest test packet the client may be asked to send (-l)
    std::size_t symmetric_offset;  // padding octets that make a sender packet as long as the reflection
    // RFC 6038 reflect-octets: the sender's "Packet Padding (to be reflected)"
    // starts at sender_header + symmetric_offset; it comes back here, at the
    // start of the reflection's padding: 41, 42 with DSCP-ECN (its TOS octet
    // is 41), or 112.
    std::size_t reflected_at;
};

// The layout for `workmode` (its security bit and the Symmetrical and DSCP-ECN feature bits).
TestPacketLayout test_packet_layout(uint32_t workmode);

enum class TestPacketCheck {
    kOk,
    kTooShort,       // below 48 (sender) or 112 (reflector): discard
    kBadHmac,        // discard; a reflector sends nothing back
    kCryptoFailure,
    kNoKeys,         // the session cipher was not initialised
};

// Sender: `packet` holds the plaintext header (and padding); computes the
// HMAC into octets 32-47 and encrypts in place. In mode 2 octets 16-31 are
// neither encrypted nor authenticated, so the timestamp may be written after
// this call, just before the send (RFC 4656 section 4.1.2).
TestPacketCheck seal_sender_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet);
// Reflector: decrypts a received sender packet in place and checks its HMAC.
// On failure the octets are not to be used.
TestPacketCheck open_sender_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet);

// The same for the reflector's packets: HMAC in octets 96-111.
TestPacketCheck seal_reflector_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet);
TestPacketCheck open_reflector_packet(TestSessionCipher &cipher, uint32_t workmode, std::span<uint8_t> packet);

TWAMP_CHECK_RECORD(SenderAPacket, kMaxTestPacket);
TWAMP_CHECK_FIELD(SenderAPacket, seq_number, 0);
TWAMP_CHECK_FIELD(SenderAPacket, MBZ1, 4);
TWAMP_CHECK_FIELD(SenderAPacket, time, 16);
TWAMP_CHECK_FIELD(SenderAPacket, error_estimate, 24);
TWAMP_CHECK_FIELD(SenderAPacket, MBZ2, 26);
TWAMP_CHECK_FIELD(SenderAPacket, HMAC, 32);
TWAMP_CHECK_FIELD(SenderAPacket, padding, kSenderAHeaderLength);

TWAMP_CHECK_RECORD(ReflectorAPacket, kMaxTestPacket);
TWAMP_CHECK_FIELD(ReflectorAPacket, seq_number, 0);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ1, 4);
TWAMP_CHECK_FIELD(ReflectorAPacket, time, 16);
TWAMP_CHECK_FIELD(ReflectorAPacket, error_estimate, 24);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ2, 26);
TWAMP_CHECK_FIELD(ReflectorAPacket, receive_time, 32);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ3, 40);
TWAMP_CHECK_FIELD(ReflectorAPacket, sender_seq_number, 48);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ4, 52);
TWAMP_CHECK_FIELD(ReflectorAPacket, sender_time, 64);
TWAMP_CHECK_FIELD(ReflectorAPacket, sender_error_estimate, 72);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ5, 74);
TWAMP_CHECK_FIELD(ReflectorAPacket, sender_ttl, 80);
TWAMP_CHECK_FIELD(ReflectorAPacket, sender_tos, 81);
TWAMP_CHECK_FIELD(ReflectorAPacket, MBZ6, 82);
TWAMP_CHECK_FIELD(ReflectorAPacket, HMAC, 96);
TWAMP_CHECK_FIELD(ReflectorAPacket, padding, kReflectorAHeaderLength);
