// The pure steps of reflecting one TWAMP-Test packet (RFC 5357 section 4.2):
// what a received datagram is, the reflection it gets and the forward-loss
// counters after it, and the send with T3 as its last field. Shared by the
// unauthenticated and the protected reflector paths.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/datagram_receipt.h"
#include "common/twamp.h"
#include "server/reply_control.h"
#include "server/twamp_session.h"

enum class DatagramClass {
    kStranger,  // from a host other than the control peer: dropped unanswered
    kFailed,    // the receive failed or brought an empty datagram
    kShort,     // shorter than the 14-octet sender header
    kReflect,
};

// `received`: the receive's result for the datagram; `source`: its sender.
DatagramClass classify_datagram(int received, const sockaddr_storage &source, const sockaddr_storage &peer);

// Counts one sender sequence number into the forward-loss counters
// (count_forward_sequence). Returns true for the session's first counted
// packet.
bool count_forward_packet(ReflectorCounters *counters, uint32_t sender_seq);

// RFC 6038 reflect-octets: the sender's "Packet Padding (to be reflected)"
// as received, which the reflection returns at the start of its padding.
struct OctetsToReflect {
    const uint8_t *from = nullptr;  // the first of them in the received datagram
    std::size_t received = 0;       // how many of them the datagram holds (fewer than `length` when it was short)
    std::size_t length = 0;         // how many the session reflects (Length of padding to reflect)
};

// The octets to reflect of a datagram of `received` octets in `mode`, for a
// session that reflects `length` of them (0: none).
OctetsToReflect octets_to_reflect(const void *datagram, std::size_t received, uint32_t mode, std::size_t length);

// Places the octets to reflect at `at` of a reflection of *length octets
// (the rest of the field stays zero) and lengthens it to hold them all.
void place_reflected_octets(const OctetsToReflect &octets, uint8_t *reflection, std::size_t at,
                            std::size_t *length);

struct Reflection {
    ReflectorUPacket packet{};  // `time` (T3) is left for stamp_and_send
    std::size_t length = 0;     // octets to send
    ReflectorCounters counters;  // the session's counters after this packet
    bool first_packet = false;   // the session's first: its ECN sets the socket's TOS
    OctetsToReflect reflect;     // placed already in modes 1 and 8; the protected send places them
};

// The reflection of a sender packet of `length` octets (at least 14) that
// arrived with `arrived` TTL/TOS at `receive_time` (T2), with this host's
// `error_estimate` (host order), for a session with `before` counters on a
// connection in `mode`, returning `reflect`. No side effects.
Reflection make_reflection(const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                           const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                           const ReflectorCounters &before, uint32_t mode, const OctetsToReflect &reflect = {});

// make_reflection into *r, reused from one reflection to the next: a record
// that holds zeros beyond its header and r->length (a fresh one, or one this
// function filled). Only the octets the last reflection used are cleared, not
// the whole 1472-octet record.
void make_reflection_into(Reflection *r, const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                          const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                          const ReflectorCounters &before, uint32_t mode, const OctetsToReflect &reflect = {});

// Reads T3 as the last thing before the send, then sends the reflection to
// `destination` from the address in `source` (build_reply_source; the
// socket's own TOS and TTL stay). Returns the sendmsg's result.
int stamp_and_send(int socket, Reflection *reflection, const sockaddr_storage &destination,
                   const ReplyControl &source);
