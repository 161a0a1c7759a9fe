// One test session's packets on the event loop: a UDP test socket, the paced
// engine that decides when each packet leaves and what became of it, and the
// timer that wakes for the next send or deadline. What happens is handed to
// a sink: each send with its lag, each settled outcome in sender order,
// each datagram that was no match, and each ICMP error its packets drew.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/measure/paced_engine.h"
#include "common/security/hmac_sha256.h"
#include "common/sender/icmp_errors.h"
#include "common/security/session_keys.h"
#include "common/sender/packet_codec.h"
#include "common/sender/packet_format.h"
#include "common/sender/transmit_times.h"
#include "common/unique_fd.h"
#include "prober/event_loop.h"
#include "prober/target_observer.h"

class StreamSink {
public:
    virtual ~StreamSink() = default;
    // A packet left, `lag_seconds` after it was due.
    virtual void packet_sent(double lag_seconds) = 0;
    // A settled packet, in sender order, at steady time `now`.
    virtual void packet_settled(const PacketOutcome &outcome, EventLoop::Clock::time_point now) = 0;
    // A datagram that matched no packet in flight (late, duplicate,
    // implausible, unknown number), or that failed the checks before (wrong
    // source, short, unauthenticated: its HMAC does not verify).
    virtual void arrival_refused(ReflectionMatch arrival) = 0;
    virtual void datagram_discarded(DiscardReason reason) = 0;
    // A matched STAMP reply, when the stream asks for TLVs.
    virtual void stamp_reply_read(const StampReplyFacts &) {}
    // An ICMP error drawn by a packet to the reflector (a closed port, an
    // unreachable host): the outcomes still come as the packets settle.
    virtual void icmp_error(const IcmpError &) {}
};

struct StreamSettings {
    PacketFormat format;
    sockaddr_storage destination = {};  // the reflector's address and test port
    PacedEngine::Settings engine;
    std::unique_ptr<TestSessionCipher> cipher;  // modes 2 and 4
    std::unique_ptr<HmacSha256> stamp_key;      // authenticated STAMP
};

class PacketStream {
public:
    // Starts watching `socket`; the first packet is due at `first_send`.
    PacketStream(EventLoop &loop, unique_fd socket, StreamSettings settings, StreamSink &sink,
               EventLoop::Clock::time_point first_send);
    ~PacketStream();
    PacketStream(const PacketStream &) = delete;
    PacketStream &operator=(const PacketStream &) = delete;

    // Every packet's outcome has been handed out (a stream with a count).
    bool done() const { return engine_.done(); }
    uint16_t local_port() const;
    int socket() const { return socket_.get(); }

private:
    void on_timer();
    void on_readable();
    void on_error_queue();
    void send_due(EventLoop::Clock::time_point now);
    void settle(EventLoop::Clock::time_point now);
    void arm();
    void read_stamp_tlvs(const ReplyReading &reading, const ReplyArrival &arrival);

    EventLoop &loop_;
    unique_fd socket_;
    StreamSettings settings_;
    StreamSink &sink_;
    PacedEngine engine_;
    std::unique_ptr<PacketCodec> codec_;  // its buffers off the caller's stack
    TransmitTimes times_;
    sockaddr_storage local_source_ = {};  // where the reflector should see the packets come from
    // STAMP TLVs: the session's first Direct Measurement counters and the
    // replies with counters since; the previous reply, for its follow-up.
    std::optional<StampDirectMeasurement> first_counters_;
    uint32_t counted_replies_ = 0;
    std::optional<std::pair<uint32_t, TWAMPTimestamp>> previous_reply_;  // reflector number, T4
    std::optional<EventLoop::TimerId> timer_;
    std::optional<EventLoop::Clock::time_point> armed_for_;
};
