// TWAMP-Control and unauthenticated TWAMP-Test records (RFC 5357), laid out
// exactly as they travel on the wire. Every record holds network byte order;
// callers convert at the one place that fills or reads a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/wire_record_checks.h"

inline constexpr uint16_t kTwampControlPort = 862;
// Full size of both test packet records, asserted below. A change here needs new padding arrays
// too: 1472 - 14 = 1458 for the sender, 1472 - 42 = 1430 for the reflector.
inline constexpr std::size_t kMaxTestPacket = 1472;

// Values of the Type octet that opens RequestSession, StartSessions and StopSessions. They are
// wire values, so they must not be renumbered.
enum CommandNumber : uint8_t {
    kReserved = 0,
    kForbidden = 1,
    kStartSessions = 2,
    kStopSessions = 3,
    kReserved4 = 4,
    kRequestTWSession = 5,
    kExperimentation = 6,
};

// Each nonzero value is a single bit, so one 32-bit word can offer or combine several modes.
// Compare with a mask, not with equality, where more than one bit may be set.
enum Mode : uint32_t {
    kModeReserved = 0,
    kModeUnauthenticated = 0x001,
    kModeAuthenticated = 0x002,
    kModeEncrypted = 0x004,
    kModeHybrid = 0x008,
    kModeIndividual = 0x010,
    kModeReflectOctets = 0x020,
    KModeSymmetrical = 0x040,
    KModeIKEv2Derived = 0x080,
    kModeDSCPECN = 0x100,
};

// The four low bits, 0x001 to 0x008, choose the protection of the session; the bits above them add
// features.
inline constexpr uint32_t kSecurityModeMask = 0x00F;
// The union of the nine mode bits above; a new mode bit has to be added here as well.
inline constexpr uint32_t kAllModesMask = 0x1FF;

// Values of the Accept octet in ServerStart, AcceptSession, StartACK and StopSessions. Zero
// accepts; a nonzero value gives the reason for a refusal or failure.
enum AcceptCode : uint8_t {
    kOK = 0,
    kFailure = 1,
    kInternalError = 2,
    kAspectNotSupported = 3,
    kPermanentResourceLimitation = 4,
    kTemporaryResourceLimitation = 5,
};

// NTP-format time: seconds since 1900 and a binary fraction of a second.
typedef struct twamp_timestamp {
    // Two 32-bit halves keep the alignment at 4, so a timestamp can sit at offset 4 of a test
    // packet or 68 of RequestSession without compiler padding. A single uint64_t would be aligned
    // to 8 on common 64-bit platforms and move those fields.
    uint32_t integer;
    uint32_t fractional;
} TWAMPTimestamp;

// First message on a control connection, from the server. Modes has a bit set for each mode on
// offer, and the client answers with its choice in SetUpResponse. Challenge, Salt and Count feed
// the key derivation of the protected modes.
typedef struct server_greeting {
    uint8_t Unused[12];
    uint32_t Modes;
    uint8_t Challenge[16];
    uint8_t Salt[16];
    uint32_t Count;
    uint8_t MBZ[12];
} ServerGreeting;

// The client's answer to the greeting. The layout is fixed, so KeyID, Token and ClientIV take up
// their 160 octets even in unauthenticated mode, which has no use for them.
typedef struct control_client_greeting_response {
    uint32_t Mode;
    uint8_t KeyID[80];
    uint8_t Token[64];
    uint8_t ClientIV[16];
} SetUpResponse;

// Three 16-octet blocks: MBZ1 pushes Accept to the last octet of the first, ServerIV is the
// second, and StartTime with MBZ2 fills the third.
typedef struct server_start {
    uint8_t MBZ1[15];
    uint8_t Accept;
    uint8_t ServerIV[16];
    TWAMPTimestamp StartTime;
    uint8_t MBZ2[8];
} ServerStart;

// Seven 16-octet blocks, with the HMAC as the last one at offset 96.
typedef struct request_session {
    uint8_t Type;
    uint8_t IPVN;
    uint8_t ConfSender;
    uint8_t ConfReceiver;
    uint32_t SlotsNo;
    uint32_t PacketsNo;
    uint16_t SenderPort;
    uint16_t ReceiverPort;
    // With the 12 octets of MBZ1 this makes a 16-octet slot, room for an IPv6 address; an IPv4
    // address uses just the first four. ReceiverAddress and MBZ2 form the same kind of slot.
    uint32_t SenderAddress;
    uint8_t MBZ1[12];
    uint32_t ReceiverAddress;
    uint8_t MBZ2[12];
    uint8_t SID[16];
    uint32_t PaddingLength;
    TWAMPTimestamp StartTime;
    // A span of time in timestamp format, not a date, so the epoch offset does not apply to it.
    TWAMPTimestamp Timeout;
    // session_tos reads the first octet in memory, which is right only while the field is in
    // network order: a first octet of 0x2E gives TOS 0xB8.
    uint32_t TypePDescriptor;
    uint16_t OctetsToBeReflected;
    uint16_t PadLenghtToReflect;
    uint32_t MBZ3;
    uint8_t HMAC[16];
} RequestSession;

typedef struct accept_session_packet {
    uint8_t Accept;
    uint8_t MBZ1;
    uint16_t Port;
    uint8_t SID[16];
    uint16_t ReflectedOctets;
    uint16_t ServerOctets;
    uint8_t MBZ2[8];
    uint8_t HMAC[16];
} AcceptSession;

// MBZ fills the first 16-octet block so that the HMAC starts on a block boundary; StartACK has the
// same shape with Accept in place of Type.
typedef struct start_message1 {
    uint8_t Type;
    uint8_t MBZ[15];
    uint8_t HMAC[16];
} StartSessions;

typedef struct start_ack {
    uint8_t Accept;
    uint8_t MBZ[15];
    uint8_t HMAC[16];
} StartACK;

typedef struct twamp_stop {
    uint8_t Type;
    uint8_t Accept;
    uint16_t MBZ1;
    uint32_t SessionsNo;
    uint8_t MBZ2[8];
    uint8_t HMAC[16];
} StopSessions;

// A 14-octet header, then padding up to the largest packet, so one object can hold a datagram of
// any permitted length; the length actually sent is kept apart from the record.
typedef struct test_packet {
    uint32_t seq_number;
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint8_t padding[1458];
} SenderUPacket;

// time and receive_time are the reflector's own send and arrival times, while the sender_ fields
// return what arrived with the sender's packet. mbz1 and mbz2 keep the fields after them on
// 4-octet boundaries. sender_ttl at offset 40 is the last octet within kMinReflection; sender_tos
// lies just past it.
typedef struct reflector_unauth_packet {
    uint32_t seq_number;
    TWAMPTimestamp time;
    uint16_t error_estimate;
    uint16_t mbz1;
    TWAMPTimestamp receive_time;
    uint32_t sender_seq_number;
    TWAMPTimestamp sender_time;
    uint16_t sender_error_estimate;
    uint16_t mbz2;
    uint8_t sender_ttl;
    uint8_t sender_tos;
    uint8_t padding[1430];
} ReflectorUPacket;

// Length of the sender's header; shorter datagrams are not reflected.
inline constexpr std::size_t kSenderHeaderLength = 14;
// A reflection is never shorter than this (it always carries sender_ttl).
inline constexpr std::size_t kMinReflection = 41;

// The records carry no packing attribute and rely on natural alignment, so these checks stop the
// build if the compiler inserts padding or an edit moves a field. Change a record and its offsets
// together.
TWAMP_CHECK_RECORD(TWAMPTimestamp, 8);
TWAMP_CHECK_FIELD(TWAMPTimestamp, integer, 0);
TWAMP_CHECK_FIELD(TWAMPTimestamp, fractional, 4);

TWAMP_CHECK_RECORD(ServerGreeting, 64);
TWAMP_CHECK_FIELD(ServerGreeting, Unused, 0);
TWAMP_CHECK_FIELD(ServerGreeting, Modes, 12);
TWAMP_CHECK_FIELD(ServerGreeting, Challenge, 16);
TWAMP_CHECK_FIELD(ServerGreeting, Salt, 32);
TWAMP_CHECK_FIELD(ServerGreeting, Count, 48);
TWAMP_CHECK_FIELD(ServerGreeting, MBZ, 52);

TWAMP_CHECK_RECORD(SetUpResponse, 164);
TWAMP_CHECK_FIELD(SetUpResponse, Mode, 0);
TWAMP_CHECK_FIELD(SetUpResponse, KeyID, 4);
TWAMP_CHECK_FIELD(SetUpResponse, Token, 84);
TWAMP_CHECK_FIELD(SetUpResponse, ClientIV, 148);

TWAMP_CHECK_RECORD(ServerStart, 48);
TWAMP_CHECK_FIELD(ServerStart, MBZ1, 0);
TWAMP_CHECK_FIELD(ServerStart, Accept, 15);
TWAMP_CHECK_FIELD(ServerStart, ServerIV, 16);
TWAMP_CHECK_FIELD(ServerStart, StartTime, 32);
TWAMP_CHECK_FIELD(ServerStart, MBZ2, 40);

// Each offset is the previous one plus that field's size: SID at 48 + 16 = 64 for PaddingLength, +
// 4 = 68 for StartTime, + 8 = 76 for Timeout.
TWAMP_CHECK_RECORD(RequestSession, 112);
TWAMP_CHECK_FIELD(RequestSession, Type, 0);
TWAMP_CHECK_FIELD(RequestSession, IPVN, 1);
TWAMP_CHECK_FIELD(RequestSession, ConfSender, 2);
TWAMP_CHECK_FIELD(RequestSession, ConfReceiver, 3);
TWAMP_CHECK_FIELD(RequestSession, SlotsNo, 4);
TWAMP_CHECK_FIELD(RequestSession, PacketsNo, 8);
TWAMP_CHECK_FIELD(RequestSession, SenderPort, 12);
TWAMP_CHECK_FIELD(RequestSession, ReceiverPort, 14);
TWAMP_CHECK_FIELD(RequestSession, SenderAddress, 16);
TWAMP_CHECK_FIELD(RequestSession, MBZ1, 20);
TWAMP_CHECK_FIELD(RequestSession, ReceiverAddress, 32);
TWAMP_CHECK_FIELD(RequestSession, MBZ2, 36);
TWAMP_CHECK_FIELD(RequestSession, SID, 48);
TWAMP_CHECK_FIELD(RequestSession, PaddingLength, 64);
TWAMP_CHECK_FIELD(RequestSession, StartTime, 68);
TWAMP_CHECK_FIELD(RequestSession, Timeout, 76);
TWAMP_CHECK_FIELD(RequestSession, TypePDescriptor, 84);
TWAMP_CHECK_FIELD(RequestSession, OctetsToBeReflected, 88);
TWAMP_CHECK_FIELD(RequestSession, PadLenghtToReflect, 90);
TWAMP_CHECK_FIELD(RequestSession, MBZ3, 92);
TWAMP_CHECK_FIELD(RequestSession, HMAC, 96);

TWAMP_CHECK_RECORD(AcceptSession, 48);
TWAMP_CHECK_FIELD(AcceptSession, Accept, 0);
TWAMP_CHECK_FIELD(AcceptSession, MBZ1, 1);
TWAMP_CHECK_FIELD(AcceptSession, Port, 2);
TWAMP_CHECK_FIELD(AcceptSession, SID, 4);
TWAMP_CHECK_FIELD(AcceptSession, ReflectedOctets, 20);
TWAMP_CHECK_FIELD(AcceptSession, ServerOctets, 22);
TWAMP_CHECK_FIELD(AcceptSession, MBZ2, 24);
TWAMP_CHECK_FIELD(AcceptSession, HMAC, 32);

TWAMP_CHECK_RECORD(StartSessions, 32);
TWAMP_CHECK_FIELD(StartSessions, Type, 0);
TWAMP_CHECK_FIELD(StartSessions, MBZ, 1);
TWAMP_CHECK_FIELD(StartSessions, HMAC, 16);

TWAMP_CHECK_RECORD(StartACK, 32);
TWAMP_CHECK_FIELD(StartACK, Accept, 0);
TWAMP_CHECK_FIELD(StartACK, MBZ, 1);
TWAMP_CHECK_FIELD(StartACK, HMAC, 16);

TWAMP_CHECK_RECORD(StopSessions, 32);
TWAMP_CHECK_FIELD(StopSessions, Type, 0);
TWAMP_CHECK_FIELD(StopSessions, Accept, 1);
TWAMP_CHECK_FIELD(StopSessions, MBZ1, 2);
TWAMP_CHECK_FIELD(StopSessions, SessionsNo, 4);
TWAMP_CHECK_FIELD(StopSessions, MBZ2, 8);
TWAMP_CHECK_FIELD(StopSessions, HMAC, 16);

TWAMP_CHECK_RECORD(SenderUPacket, kMaxTestPacket);
TWAMP_CHECK_FIELD(SenderUPacket, seq_number, 0);
TWAMP_CHECK_FIELD(SenderUPacket, time, 4);
TWAMP_CHECK_FIELD(SenderUPacket, error_estimate, 12);
TWAMP_CHECK_FIELD(SenderUPacket, padding, 14);

// The last offset and the padding close the sum: 42 + 1430 = 1472.
TWAMP_CHECK_RECORD(ReflectorUPacket, kMaxTestPacket);
TWAMP_CHECK_FIELD(ReflectorUPacket, seq_number, 0);
TWAMP_CHECK_FIELD(ReflectorUPacket, time, 4);
TWAMP_CHECK_FIELD(ReflectorUPacket, error_estimate, 12);
TWAMP_CHECK_FIELD(ReflectorUPacket, mbz1, 14);
TWAMP_CHECK_FIELD(ReflectorUPacket, receive_time, 16);
TWAMP_CHECK_FIELD(ReflectorUPacket, sender_seq_number, 24);
TWAMP_CHECK_FIELD(ReflectorUPacket, sender_time, 28);
TWAMP_CHECK_FIELD(ReflectorUPacket, sender_error_estimate, 36);
TWAMP_CHECK_FIELD(ReflectorUPacket, mbz2, 38);
TWAMP_CHECK_FIELD(ReflectorUPacket, sender_ttl, 40);
TWAMP_CHECK_FIELD(ReflectorUPacket, sender_tos, 41);
TWAMP_CHECK_FIELD(ReflectorUPacket, padding, 42);
