// The test sender of one test session (RFC 5357 section 4.1): one step at a
// time, each sending a due packet or waiting for what comes next, and
// returning the outcomes it settled. Stop-and-wait (one packet in flight) or
// paced (--paced: a packet every interval whatever the replies).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/session_record.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "client/stamp_figures.h"
#include "common/arrival.h"
#include "common/measure/paced_engine.h"
#include "common/metrics.h"
#include "common/twamp.h"

// Why a datagram of `length` octets from `source` cannot be a reflection of
// this session: not sent by the server's host from the session's server test
// port, or too short to carry sender_ttl. None: it may be one.
std::optional<DiscardReason> datagram_refusal(int length, const sockaddr_storage &source,
                                            const sockaddr_storage &server, uint16_t server_port);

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
    // The reply matched to packet `index` (as opened, `length` octets), in
    // sender order as its outcome is applied: what its extensions said.
    StampPacketFigures (*matched)(uint32_t index, const uint8_t *reply, std::size_t length);
    // A session starts on `socket`.
    void (*session_start)(int socket);
};

// What differs between the test packets of a TWAMP-Test session (RFC 5357
// section 4.1.2) and of a STAMP one (RFC 8762 section 4.2.1): how packet
// `index` of `length` octets is written (its send time left zero, stamped
// right before the send) and how a matched reply's delays are read.
struct PacketSteps {
    void (*build)(SenderUPacket *pack, uint32_t index, uint16_t length, const SessionTarget &target);
    PacketDelays (*read)(const ReflectorUPacket &reply, const TWAMPTimestamp &arrival);
    // True when the reflector may copy the sender's numbers (a stateless
    // STAMP reflector): the FW/SW split then follows StampDirectionSplit.
    bool reflector_may_copy_numbers;
    const PacketExtensions *extensions = nullptr;
};

// TWAMP-Test packets with the session's server octets (RFC 6038), read with
// packet_delays.
const PacketSteps &twamp_format();

// Where a session's packets go, what it is called in the output, and the
// format of its packets.
struct SessionTarget {
    const twamp_test_info &entry;
    uint32_t index;                  // the session's number in the run, from 0
    const sockaddr_storage &server;  // the server's address (its port is replaced)
    uint32_t workmode;
    const PacketSteps &format = twamp_format();
    int control_fd = -1;             // the TWAMP-Control connection to watch; -1: none
};

// How a step ended.
enum class StepEnd {
    kGoOn,           // more to come
    kFinished,       // every packet of the session is settled and released
    kStopped,        // a stop signal arrived
    kControlClosed,  // the server closed or reset the control connection
};

// A matched reply as it was opened, kept for the format's `matched` step.
struct MatchedReply {
    uint32_t sequence = 0;
    std::vector<uint8_t> octets;
};

// What one step learned, in the order it happened.
struct SenderStep {
    StepEnd end = StepEnd::kGoOn;
    std::vector<PacketOutcome> outcomes;  // settled packets, in sender order
    std::vector<DiscardReason> discards;    // datagrams not used
    // With a `matched` extension: the replies of the reflected outcomes, in
    // the order of those outcomes.
    std::vector<MatchedReply> replies;
};

class SessionSender {
public:
    SessionSender(const SessionTarget &target, const ClientSettings &s);

    // Sends the packet that is due, or waits (ppoll on the test socket and
    // the control connection) until a packet is due, a datagram comes, a
    // deadline passes or a stop signal arrives, and handles it. A failed
    // send prints its perror-form line here. Nothing is fatal.
    SenderStep step();

private:
    void send_next(PacedEngine::TimePoint now);
    void receive(SenderStep *step);

    const SessionTarget &target_;
    const ClientSettings &s_;
    PacedEngine engine_;
    sockaddr_storage destination_;
    std::size_t symmetric_offset_;
    SenderUPacket pack_{};
    ReflectorUPacket reflection_{};
    ControlWarning control_warning_{};  // the unknown-control-data warning, once per socket
    // With a `matched` extension: the replies matched but not yet released.
    std::map<uint32_t, std::vector<uint8_t>> kept_replies_;
};
