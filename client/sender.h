// The stop-and-wait test sender of one test session (RFC 5357 section 4.1)
// and the matching of reflections.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

#include "client/session_record.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "common/metrics.h"
#include "common/twamp.h"

// True when a datagram of `length` octets from `source` is the reflection of
// packet `index`: long enough to carry sender_ttl, the right sender number,
// and sent by the server's host from the session's server test port.
bool is_reflection_of(const ReflectorUPacket &reflection, int length, const sockaddr_storage &source,
                      uint32_t index, const sockaddr_storage &server, uint16_t server_port);

// Counts a datagram that is_reflection_of refused, by its kind: wrong
// source, short, then by its sender number against the packets matched.
void count_discard(const ReflectorUPacket &datagram, int length, const sockaddr_storage &source, uint32_t index,
                   const sockaddr_storage &server, uint16_t server_port, const MatchWindow &window,
                   Discards *discards);

// The SenderUPacket of packet `index`: sequence number, error estimate, and
// the server octets at offsets 14 and 15 after `mbz_offset`. The send time is
// left zero: the sender stamps it right before the send.
void build_test_packet(SenderUPacket *pack, uint32_t index, uint16_t serveroct, uint8_t mbz_offset);

// The -v line with both clocks' error estimates; `server` is null when no
// reflection was matched.
std::string clock_error_line(uint16_t local, const uint16_t *server);

struct SessionTarget;

// The steps a packet format with extensions adds to the session loop (the
// STAMP ones of client/stamp_measurement.cpp); each may be left out.
struct PacketExtensions {
    // Fills the send time (and a seal) and sends packet `index`; the send's result.
    ssize_t (*send)(int socket, SenderUPacket *pack, std::size_t length, const sockaddr_storage &destination,
                    uint32_t index);
    // The session's socket is ready: takes what waits on its error queue.
    // Receives are then made without blocking.
    void (*drain)();
    // A datagram from the reflector: false when it fails its check (counted
    // as unauthenticated); it may be rewritten into the common layout.
    bool (*open)(ReflectorUPacket *datagram, int *length);
    // The reply matched to packet `index`, before its delays are read.
    void (*matched)(uint32_t index, const ReflectorUPacket &reply, int length);
    // Members added to the JSON packet object of the latest match.
    void (*packet_members)(nlohmann::json *packet);
    // Around a session: its start on `socket`, its -v lines, its JSON members.
    void (*session_start)(int socket);
    void (*session_lines)(FILE *text);
    void (*session_members)(nlohmann::json *session);
};

// What differs between the test packets of a TWAMP-Test session (RFC 5357
// section 4.1.2) and of a STAMP one (RFC 8762 section 4.2.1): how packet
// `index` of `length` octets is written (its send time left zero, stamped
// right before the send) and how a matched reply's delays are read.
struct PacketFormat {
    void (*build)(SenderUPacket *pack, uint32_t index, uint16_t length, const SessionTarget &target);
    PacketDelays (*read)(const ReflectorUPacket &reply, const TWAMPTimestamp &arrival);
    // True when the reflector may copy the sender's numbers (a stateless
    // STAMP reflector): the FW/SW split then follows StampDirectionSplit.
    bool reflector_may_copy_numbers;
    const PacketExtensions *extensions = nullptr;
};

// TWAMP-Test packets with the session's server octets (RFC 6038), read with
// packet_delays.
const PacketFormat &twamp_format();

// Where a session's packets go, what it is called in the output, and the
// format of its packets.
struct SessionTarget {
    const twamp_test_info &entry;
    uint32_t index;                  // the session's number in the run, from 0
    const sockaddr_storage &server;  // the server's address (its port is replaced)
    uint32_t workmode;
    const PacketFormat &format = twamp_format();
};

// Sends the session's test_sessions_msg packets one at a time, prints the
// per-packet lines (and, with --json and -v, a packet object for each) and
// the ten-packet reports, and records everything in *record. Returns false
// when a stop signal ended the session early; the packet then in flight is
// left out of the record. Nothing here is fatal.
bool run_test_session(const SessionTarget &target, const ClientSettings &s, SessionRecord *record);

// The lines that end a session, over the packets whose fate is known:
// latency, jitter, with -v the per-packet list, then the loss report.
void print_session_end(const SessionRecord &record);
