// What became of one test packet, as the measurement engine hands it to the
// program that reports it. Plain values: no I/O.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/metrics.h"
#include "common/twamp.h"

// What a reflection tells about its packet, read by the caller from the
// datagram (after opening it in modes 2 and 4) and its arrival.
struct ReflectionFigures {
    uint32_t reflector_number = 0;  // the reflector's own sequence number, host order
    TWAMPTimestamp sender_time{};   // T1 as the reflection carries it back (network order)
    TWAMPTimestamp receive_time{};  // T2, the reflector's receive time (network order)
    TWAMPTimestamp send_time{};     // T3, the reflector's send time (network order)
    PacketDelays delays{};          // from T1 to T4; see packet_delays
    uint8_t forward_ttl = 0;        // the TTL and TOS the packet reached the reflector with
    uint8_t forward_tos = 0;
    uint8_t backward_ttl = 0;       // the TTL and TOS the reflection arrived here with
    uint8_t backward_tos = 0;
    uint16_t reflector_estimate = 0;  // the reflector's Error Estimate, network order
    // Reflect-octets mode (RFC 6038): its reflected octets are not the ones sent.
    bool reflected_octets_differ = false;
};

// What the sender recorded of a packet as it left.
struct SentPacket {
    TWAMPTimestamp send_time{};   // T1 as sent (network order)
    uint16_t error_estimate = 0;  // the Error Estimate it carried, network order
};

enum class PacketFate {
    kReflected,   // its reflection came before its deadline
    kLost,        // no usable reflection before its deadline
    kSendFailed,  // the send call failed: neither sent nor lost
};

// The settled fate of one packet; the engine releases these in sender order.
struct PacketOutcome {
    uint32_t sequence = 0;                           // the sender's number
    PacketFate fate = PacketFate::kLost;
    std::chrono::steady_clock::time_point sent_at{};  // when it left, on the steady clock
    SentPacket sent{};
    ReflectionFigures reflection{};                   // only for kReflected
};

// Why a datagram on a test socket was not used. The first five come from
// the checks before matching and from the engine; late and duplicate
// reflections are the engine's too.
enum class DiscardReason {
    kWrongSource,      // not from the reflector's test address and port
    kShort,            // too short to be a reflection
    kUnauthenticated,  // authenticated modes: it does not open or its HMAC does not verify
    kImplausible,      // its timestamps cannot be right (reflection_plausible)
    kUnknownSequence,  // a sender number never sent (or whose send failed)
    kLate,             // the reflection of a packet already counted lost
    kDuplicate,        // a further reflection of a packet already matched
};

// What a datagram that passed the caller's source and length checks was.
enum class ReflectionMatch {
    kMatched,          // the reflection of a packet in flight: its outcome is now kReflected
    kImplausible,      // its timestamps cannot be right (reflection_plausible); never used
    kLate,             // the reflection of a packet already counted lost: it stays lost
    kDuplicate,        // a further reflection of a packet already matched
    kUnknownSequence,  // a sender number never sent (or whose send failed)
};
