// What a continuous target's settled packets tell its observer, in sender
// order: reflections with their delays, losses split by direction with the
// pairwise rule between consecutive reflections (count_reflection), whether
// that split is known, the clocks, and whether the target is up. A loss is
// handed on once, when its direction is decided: at the next reflection
// (forward or backward, or unknown while the split is unknown), or unknown
// when it comes before the session's first reflection, when the session
// ends, or once kSilentPackets are waiting in a row (so that an outage shows
// at once). Every count handed on is an increment, so the exported counters
// only grow, over any number of sessions. Pure: no I/O, no clock.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/measure/loss_counts.h"
#include "common/measure/packet_outcome.h"
#include "common/measure/stamp_split.h"
#include "prober/target_observer.h"

// The reflection figures the observer takes.
ReflectedPacket reflected_packet(const ReflectionFigures &figures);

class SessionAccounting {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A reflector silent for this many packets in a row, and for at least
    // kSilentTime, ends the session.
    static constexpr int kSilentPackets = 10;
    static constexpr std::chrono::seconds kSilentTime{30};
    // The target is up while one of the latest kUpWindow settled packets was reflected.
    static constexpr int kUpWindow = 10;

    // `stamp`: the reflector may be stateless and copy the sender's numbers;
    // `numbering` says whether it does, or (kLearned) that the split needs
    // proof that it does not (StampDirectionSplit). TWAMP reflectors always
    // number their own replies (RFC 5357 section 4.2.1).
    SessionAccounting(TargetObserver &observer, bool stamp,
                      ReflectorNumbering numbering = ReflectorNumbering::kLearned);

    // A session starts at `now` (wall clock `unix_seconds`): the counts of
    // the pairwise rule start again; the observer's totals go on.
    void session_started(TimePoint now, double unix_seconds);
    // The session ended: the target is down.
    void session_ended();

    void packet_sent() { observer_.packet_sent(); }
    void packet_settled(const PacketOutcome &outcome, TimePoint now);
    void arrival_refused(ReflectionMatch arrival);
    void datagram_discarded(DiscardReason reason) { observer_.packet_discarded(reason); }

    // True when the reflector has been silent for kSilentPackets packets in
    // a row and kSilentTime since the last reflection (or the session start).
    bool reflector_silent(TimePoint now) const;

    const LossCounts &counts() const { return counts_; }

private:
    bool split_known() const;
    void report_split_known();
    // The losses waiting for a direction go on as unknown.
    void flush_waiting();
    void report_up();

    TargetObserver &observer_;
    bool stamp_;
    ReflectorNumbering numbering_;
    LossCounts counts_;
    StampDirectionSplit split_;
    // Losses of this session not yet handed on; true once a run of them was
    // handed on as unknown (the next reflection's split of it is not).
    uint32_t waiting_ = 0;
    bool run_flushed_ = false;
    std::optional<bool> reported_split_known_;
    std::optional<bool> reported_up_;
    bool running_ = false;
    std::bitset<kUpWindow> recent_;  // 1: reflected; the latest in bit 0
    int lost_in_a_row_ = 0;
    TimePoint last_heard_{};
};
