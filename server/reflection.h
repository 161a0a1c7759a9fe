// The pure steps of reflecting one TWAMP-Test packet (RFC 5357 section 4.2):
// what a received datagram is, the reflection it gets and the forward-loss
// counters after it, and the send with T3 as its last field. Shared by the
// unauthenticated and the protected reflector paths.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/test_receive.h"
#include "common/twamp.h"
#include "server/reply_control.h"
#include "server/test_session.h"

enum class DatagramClass {
    kStranger,  // from a host other than the control peer: dropped unanswered
    kFailed,    // the receive failed or brought an empty datagram
    kShort,     // shorter than the 14-octet sender header
    kReflect,
};

// `received`: the receive's result for the datagram; `source`: its sender.
DatagramClass classify_datagram(int received, const sockaddr_storage &source, const sockaddr_storage &peer);

// Counts one sender sequence number into the forward-loss counters, comparing
// it with snd_nb as a serial number (RFC 1982): a newer one counts the gap as
// lost, a duplicate changes nothing, a late one takes one back from the lost
// count. Returns true for the session's first counted packet.
bool count_forward_packet(ReflectorCounters *counters, uint32_t sender_seq);

struct Reflection {
    ReflectorUPacket packet{};  // `time` (T3) is left for stamp_and_send
    std::size_t length = 0;     // octets to send
    ReflectorCounters counters;  // the session's counters after this packet
    bool first_packet = false;   // the session's first: its ECN sets the socket's TOS
};

// The reflection of a sender packet of `length` octets (at least 14) that
// arrived with `arrived` TTL/TOS at `receive_time` (T2), with this host's
// `error_estimate` (host order), for a session with `before` counters on a
// connection in `mode`. No side effects.
Reflection make_reflection(const SenderUPacket &packet, std::size_t length, TtlTos arrived,
                           const TWAMPTimestamp &receive_time, uint16_t error_estimate,
                           const ReflectorCounters &before, uint32_t mode);

// Reads T3 as the last thing before the send, then sends the reflection to
// `destination` from the address in `source` (build_reply_source; the
// socket's own TOS and TTL stay). Returns the sendmsg's result.
int stamp_and_send(int socket, Reflection *reflection, const sockaddr_storage &destination,
                   const ReplyControl &source);
