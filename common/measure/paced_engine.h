// The engine of a test session's packets: when the next packet is due, which
// packets are in flight, what each arriving reflection is, when a packet is
// lost, and the outcomes in sender order. Pure: it does no I/O and reads no
// clock; the caller passes steady-clock times in, so one event loop can
// drive many engines, a blocking sender can drive one, and a test can drive
// one on a made-up clock.
//
// Use, for each event the caller's loop wakes for:
//   - at or after next_send(): send packet next_sequence() (T1 read right
//     before the send), then sent() or send_failed() with the time it left;
//   - for each datagram that passed the caller's own checks (source, length,
//     authentication): arrive() with its sender number and figures;
//   - at or after next_deadline(): expire();
//   - then take every next_outcome() and apply it to counts and reports.
// next_wake() is the earliest of the two times to wake for.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/measure/packet_outcome.h"

class PacedEngine {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    enum class Pacing {
        // A packet every `interval` on the steady clock whatever the replies,
        // up to timeout / interval in flight (interval must be above 0). A
        // send later than a whole interval starts the schedule afresh from
        // that send, so a sender that stalled never sends a burst.
        kPaced,
        // One packet in flight at a time (RFC 5357 section 4.1's simplest
        // sender): the next is due `interval` after the previous one left
        // once its reflection came, at once after a loss or failed send.
        kStopAndWait,
    };

    struct Settings {
        Pacing pacing = Pacing::kPaced;
        Duration interval{};                          // see Pacing
        Duration timeout = std::chrono::seconds(2);   // a packet's wait for its reflection, above 0
        uint64_t count = 0;                           // packets to send; 0: no end
    };

    // The first packet is due at `start`.
    PacedEngine(const Settings &settings, TimePoint start);

    // When the next packet is due; none when `count` packets have been sent
    // or, stop-and-wait, while one is in flight.
    std::optional<TimePoint> next_send() const;
    // The sender number of the next packet: 0, 1, 2, ... (wraps at 2^32).
    uint32_t next_sequence() const { return static_cast<uint32_t>(sent_total_); }

    // Packet next_sequence() left at `at` (times given to sent, send_failed,
    // arrive and expire never go back): it waits until at + timeout.
    void sent(TimePoint at, const SentPacket &packet);
    // The send of packet next_sequence() failed at `at`: its outcome is
    // kSendFailed at once, and the schedule moves on as for a sent packet.
    void send_failed(TimePoint at);

    // A datagram carrying sender number `sender_number`, received at `now`.
    // Deadlines up to `now` are applied first, so a reflection at or after
    // its packet's deadline is late. An implausible reflection is refused
    // before its number is looked at. Only kMatched changes an outcome.
    Arrival arrive(uint32_t sender_number, const ReflectionFigures &reflection, TimePoint now);

    // Every packet in flight whose deadline is at or before `now` is lost.
    void expire(TimePoint now);
    // The deadline of the oldest packet in flight; none with none in flight.
    std::optional<TimePoint> next_deadline() const;
    // The earlier of next_send() and next_deadline(); none when neither.
    std::optional<TimePoint> next_wake() const;

    // The outcome of the oldest packet not yet released, once it is decided:
    // outcomes come out in sender order, each once, at most one timeout
    // after the packet left. Nothing while the oldest is still in flight.
    std::optional<PacketOutcome> next_outcome();

    std::size_t in_flight() const { return in_flight_; }
    // Packets whose send was attempted (sent or failed).
    uint64_t packets_started() const { return sent_total_; }
    // True when `count` packets have been released (never with count 0).
    bool done() const { return settings_.count != 0 && released_total_ == settings_.count; }

private:
    struct Pending {
        PacketOutcome outcome;
        TimePoint deadline;
        bool decided = false;
    };
    // The fates of released packets, for telling a late reflection from a
    // duplicate; older ones count as late.
    static constexpr std::size_t kHistory = 1024;
    struct Released {
        uint64_t sequence = UINT64_MAX;
        PacketFate fate = PacketFate::kLost;
    };

    Pending &pending_at(uint64_t sequence) { return pending_[sequence - released_total_]; }
    const Pending &pending_at(uint64_t sequence) const { return pending_[sequence - released_total_]; }
    void advance_oldest_in_flight();
    void decide(Pending *entry, PacketFate fate, TimePoint at);
    void schedule_after(TimePoint at);

    Settings settings_;
    TimePoint due_;                       // when the next packet is due
    uint64_t sent_total_ = 0;             // sequence of the next packet
    uint64_t released_total_ = 0;         // sequence of the front of pending_
    uint64_t oldest_in_flight_ = 0;       // no packet before it is in flight
    std::deque<Pending> pending_;         // released_total_ .. sent_total_ - 1
    std::size_t in_flight_ = 0;
    std::array<Released, kHistory> history_{};
};
