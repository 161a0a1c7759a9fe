// The TWAMP-Test session reflector (RFC 5357 section 4.2) for unauthenticated
// packets, with the forward-loss counts of each session. One readiness of a
// test socket is served as named steps: receive (a bounded batch) -> classify
// each datagram -> make its reflection (pure) -> stamp and send -> count and
// print.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/test_receive.h"
#include "common/twamp.h"
#include "server/client_table.h"
#include "server/reply_control.h"

// Datagrams taken from one test socket per readiness at most; what is left is
// served in the next pass, so one busy session cannot starve the others.
inline constexpr int kDrainBound = 32;

enum class DatagramClass {
    kStranger,  // from a host other than the control peer: dropped unanswered
    kFailed,    // the receive failed or brought an empty datagram
    kShort,     // shorter than the 14-octet sender header
    kReflect,
};

// `received`: the receive's result for the datagram; `source`: its sender.
DatagramClass classify_datagram(int received, const sockaddr_storage &source, const sockaddr_storage &peer);

// The session's reflector counters (the fields of active_session).
struct ReflectorCounters {
    uint32_t seq_nb = 0;
    uint32_t snd_nb = 0;
    uint32_t fw_msg = 0;
    uint32_t fw_lst_msg = 0;
};
ReflectorCounters counters_of(const active_session &session);
void store_counters(active_session *session, const ReflectorCounters &counters);

// Counts one sender sequence number into the forward-loss counters, comparing
// it with snd_nb as a serial number (RFC 1982): a newer one counts the gap as
// lost, a duplicate changes nothing, a late one takes one back from the lost
// count. Returns true for the session's first counted packet.
bool count_forward_packet(ReflectorCounters *counters, uint32_t sender_seq);

struct SessionSecurity;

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

// Serves one readiness of session `session_index`'s test socket: up to
// kDrainBound datagrams, each reflected to the control peer's address at the
// session's SenderPort; datagrams from other hosts are dropped unanswered.
// `now_usec` is the pass's steady time (REFWAIT). Returns the last datagram's
// result: the receive's when it failed or the datagram was short, 0 for a
// dropped one, else the sendto's. In modes 2 and 4 `security` holds the
// session's packet keys; a packet that does not verify is dropped unanswered
// and counted there.
int receive_test_message(client_info *client, int session_index, uint64_t now_usec,
                         SessionSecurity *security = nullptr);
