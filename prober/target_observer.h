// What the measurement core tells the exporter about one target, as it
// happens. The core (event loop, sessions, pacing) calls these; the exporter
// turns them into Prometheus series. Counts are increments, so the exporter's
// counters only grow. Called on the event loop's thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/measure/packet_outcome.h"

// The outcome of one attempt to set up a target's session.
enum class AttemptResult { kOk, kRefused, kTimeout, kUnreachable, kLookupFailed, kAuthFailed, kClosed };

enum class ClockSide { kLocal, kReflector };

// Why a running session ended: the server closed its control connection, or
// the reflector fell silent.
enum class SessionEnd { kClosed, kSilent };

// One packet whose reflection came in time, in sender order. Delays in
// seconds; the one-way delays are there whatever the clocks (negative ones
// included: the exporter counts those apart and does not observe them).
struct ReflectedPacket {
    double round_trip_seconds = 0.0;               // T4 - T1, the reflector's delay included
    // T3 - T2
    double reflector_delay_seconds = 0.0;
    std::optional<double> forward_delay_seconds;   // absent: the reflector's time scale is not the sender's
    std::optional<double> backward_delay_seconds;
    std::optional<uint8_t> backward_ttl;           // the TTL the reflection arrived with
};

// What one STAMP reply's RFC 8972 TLVs said, for a target that asks for
// them; each absent unless asked and answered.
struct StampReplyFacts {
    // location: the source address and port the reflector saw, and whether
    // they differ from the prober's own (a NAT on the path).
    std::optional<bool> nat_detected;
    sockaddr_storage seen_source = {};
    // cos: the DSCP the packet reached the reflector with, and the one the
    // reply came back with.
    std::optional<uint8_t> forward_dscp;
    std::optional<uint8_t> backward_dscp;
    // direct: the packets the reflector's counters say were lost each way
    // since the session's first reply with counters (RFC 8972 section 4.5).
    std::optional<uint32_t> direct_forward_lost;
    std::optional<uint32_t> direct_backward_lost;
    // follow-up: the backward delay of the previous reply, from the time the
    // reflector says that reply really left (RFC 8972 section 4.7).
    std::optional<double> follow_up_backward_delay_seconds;
};

class TargetObserver {
public:
    virtual ~TargetObserver() = default;

    virtual void packet_sent() = 0;
    // A packet settled as reflected (applied in sender order).
    virtual void packet_reflected(const ReflectedPacket &packet) = 0;
    // Losses attributed since the last call, a partition of them: those the
    // reflector's numbers put on the way out, on the way back, and those
    // whose direction cannot be told. Every lost packet is in exactly one.
    virtual void packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) = 0;
    // A reflection after its packet was counted lost; a further reflection of
    // a packet already matched.
    virtual void packet_late() = 0;
    virtual void packet_duplicate() = 0;
    virtual void packet_discarded(DiscardReason reason) = 0;
    // A matched STAMP reply of a target that asks for TLVs.
    virtual void stamp_reply(const StampReplyFacts &) {}

    virtual void session_attempt(AttemptResult result) = 0;
    // A session started (TWAMP: StartACK accepted; STAMP: the socket is
    // ready), at this wall-clock time in seconds since the Unix epoch.
    virtual void session_started(double unix_seconds) = 0;
    // The address the session's packets go to, once looked up (text form).
    virtual void session_address(const std::string &) {}
    // A running session ended; another attempt follows.
    virtual void session_ended(SessionEnd) {}

    // Gauges.
    virtual void set_up(bool up) = 0;
    virtual void set_loss_split_known(bool known) = 0;
    virtual void set_clock(ClockSide side, bool synchronized, double error_seconds) = 0;
};
