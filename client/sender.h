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
#include <memory>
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
#include "common/security/hmac_sha256.h"
#include "common/sender/packet_codec.h"
#include "common/sender/packet_format.h"
#include "common/sender/transmit_times.h"
#include "common/sender/icmp_errors.h"
#include "common/twamp.h"

// Why a datagram of `length` octets from `source` cannot be a reflection of
// this session: not sent by the server's host from the session's server test
// port, or too short to carry sender_ttl. None: it may be one.
std::optional<DiscardReason> datagram_refusal(int length, const sockaddr_storage &source,
                                            const sockaddr_storage &server, uint16_t server_port);

// The -v line with both clocks' error estimates; `server` is null when no
// reflection was matched.
std::string clock_error_line(uint16_t local, const uint16_t *server);

// Where a session's packets go, what it is called in the output, and what
// its packets are.
struct SessionTarget {
    const twamp_test_info &entry;
    uint32_t index;                  // the session's number in the run, from 0
    const sockaddr_storage &server;  // the server's address (its port is replaced)
    uint32_t workmode;
    Protocol protocol = Protocol::kTwamp;
    const HmacSha256 *stamp_key = nullptr;  // authenticated STAMP
    int control_fd = -1;             // the TWAMP-Control connection to watch; -1: none
};

// The format of the session's packets: its protocol and mode, -l octets,
// its server octets and the settings' STAMP extensions.
PacketFormat session_packet_format(const SessionTarget &target, const ClientSettings &s);

// How a step ended.
enum class StepEnd {
    kGoOn,           // more to come
    kFinished,       // every packet of the session is settled and released
    kStopped,        // a stop signal arrived
    kControlClosed,  // the server closed or reset the control connection
};

// What a matched STAMP reply said beyond its figures, kept until its outcome
// is released.
struct MatchedReply {
    uint32_t sequence = 0;
    StampPacketFigures stamp;
};

// What one step learned, in the order it happened.
struct SenderStep {
    StepEnd end = StepEnd::kGoOn;
    std::vector<PacketOutcome> outcomes;  // settled packets, in sender order
    std::vector<DiscardReason> discards;    // datagrams not used
    // STAMP: the replies of the reflected outcomes, in the order of those
    // outcomes.
    std::vector<MatchedReply> replies;
    // The ICMP errors the session's packets drew, as they came.
    std::vector<IcmpError> icmp_errors;
    // The errno of each send that failed, as it failed.
    std::vector<int> send_errors;
};

class SessionSender {
public:
    SessionSender(const SessionTarget &target, const ClientSettings &s);

    // Sends the packet that is due, or waits (ppoll on the test socket and
    // the control connection) until a packet is due, a datagram comes, a
    // deadline passes or a stop signal arrives, and handles it. A failed
    // send is in the step's send_errors. Nothing is fatal.
    SenderStep step();

    // Gives up on the packets in flight (nothing will answer them): each is
    // lost, and every outcome left is in the step returned, whose end is
    // kFinished.
    SenderStep abandon();

    // True once a datagram that may be a reply came from the reflector.
    bool any_reply() const { return any_reply_; }

private:
    // The error queue: transmit times, and the ICMP errors into *step.
    void take_error_queue(SenderStep *step);
    void release_outcomes(SenderStep *step);
    void send_next(PacedEngine::TimePoint now, SenderStep *step);
    void receive(SenderStep *step);

    const SessionTarget &target_;
    const ClientSettings &s_;
    PacedEngine engine_;
    sockaddr_storage destination_;
    std::unique_ptr<PacketCodec> codec_;  // large buffers: not on the caller's stack
    TransmitTimes times_;
    ReflectorUPacket received_{};
    ControlWarning control_warning_{};  // the unknown-control-data warning, once per socket
    // STAMP: the replies matched but not yet released.
    std::map<uint32_t, MatchedReply> kept_replies_;
    bool any_reply_ = false;
};
