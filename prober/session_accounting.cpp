/*
 * Turns the settled packets of a session into increments and state changes for a TargetObserver.
 * Losses gather in waiting_ until a reflection gives them a direction or flush_waiting() hands
 * them on as unknown; counts_ and split_ hold the running figures that decision rests on, and
 * start afresh with each session. Whether the target is up and whether the split is known are
 * worked out again as packets settle, and passed on only when they differ from the last value
 * reported.
 */
#include "prober/session_accounting.h"

#include "common/error_estimate.h"

#include <algorithm>

#include <arpa/inet.h>

namespace {

constexpr double kSecondsPerUsec = 1e-6;

}  // namespace

ReflectedPacket reflected_packet(const ReflectionFigures &figures) {
    const PacketDelays &d = figures.delays;
    ReflectedPacket packet;
    packet.round_trip_seconds = static_cast<double>(static_cast<int64_t>(d.rtt_usec)) * kSecondsPerUsec;
    packet.reflector_delay_seconds = static_cast<double>(d.intd_usec) * kSecondsPerUsec;
    if (d.one_way_known) {
        packet.forward_delay_seconds = static_cast<double>(d.fwd_usec) * kSecondsPerUsec;
        packet.backward_delay_seconds = static_cast<double>(d.swd_usec) * kSecondsPerUsec;
    }
    packet.backward_ttl = figures.backward_ttl;
    return packet;
}

SessionAccounting::SessionAccounting(TargetObserver &observer, bool stamp, ReflectorNumbering numbering)
    : observer_(observer), stamp_(stamp), numbering_(numbering) {
    // reported_up_ is still empty here, so this hands on a first value: down, as no session is
    // running.
    report_up();
}

void SessionAccounting::session_started(TimePoint now, double unix_seconds) {
    // Must come before the resets: losses left by a session that never got session_ended() are
    // still owed to the observer.
    flush_waiting();
    counts_ = LossCounts{};
    split_ = StampDirectionSplit{};
    run_flushed_ = false;
    running_ = true;
    recent_.reset();
    lost_in_a_row_ = 0;
    last_heard_ = now;
    observer_.session_started(unix_seconds);
    report_split_known();
    report_up();
}

void SessionAccounting::session_ended() {
    flush_waiting();
    running_ = false;
    report_up();
}

bool SessionAccounting::split_known() const {
    if (!stamp_) {
        return true;
    }
    switch (numbering_) {
    case ReflectorNumbering::kStateful:
        return !split_.went_back();
    case ReflectorNumbering::kStateless:
        return false;
    case ReflectorNumbering::kLearned:
        break;
    }
    return split_.known(counts_.lost_msg);
}

void SessionAccounting::flush_waiting() {
    if (waiting_ != 0) {
        observer_.packets_lost(0, 0, waiting_);
        waiting_ = 0;
    }
}

void SessionAccounting::packet_settled(const PacketOutcome &outcome, TimePoint now) {
    switch (outcome.fate) {
    case PacketFate::kSendFailed:
        return;  // neither sent nor lost
    case PacketFate::kLost:
        count_lost(&counts_);
        // With kSilentPackets at 10, the first nine losses wait, the tenth sends all ten on as
        // unknown, and from the eleventh each goes on by itself until a reflection ends the run.
        if (run_flushed_) {
            observer_.packets_lost(0, 0, 1);  // this run already went on as unknown
        } else if (++waiting_ >= static_cast<uint32_t>(kSilentPackets)) {
            flush_waiting();
            run_flushed_ = true;
        }
        recent_ <<= 1;
        ++lost_in_a_row_;
        break;
    case PacketFate::kReflected: {
        const ReflectionFigures &r = outcome.reflection;
        // Taken before count_reflection() updates the counts, so that the differences below cover
        // just this gap.
        const bool first = counts_.rt_msg == 0;
        const uint32_t forward_before = counts_.fw_lost_msg;
        const uint32_t backward_before = counts_.sw_lost_msg;
        count_reflection(&counts_, outcome.sequence, r.reflector_number);
        split_.add_reply(outcome.sequence, r.reflector_number);
        observer_.packet_reflected(reflected_packet(r));
        const uint16_t local = ntohs(outcome.sent.error_estimate);
        const uint16_t reflector = ntohs(r.reflector_estimate);
        observer_.set_clock(ClockSide::kLocal, error_estimate_synchronised(local),
                            error_estimate_msec(local) / 1000.0);
        observer_.set_clock(ClockSide::kReflector, error_estimate_synchronised(reflector),
                            error_estimate_msec(reflector) / 1000.0);
        if (!run_flushed_ && waiting_ != 0) {
            // The gap this reflection closes: split by the pairwise rule where
            // the split is known. Packets whose send failed are in the rule's
            // gap but were never counted lost, hence the bounds.
            uint32_t forward = 0;
            uint32_t backward = 0;
            if (!first && split_known()) {
                // If three losses wait and the rule adds two forward and one backward, 2, 1 and 0
                // go on. If it adds three forward while only two wait, 2, 0 and 0 do. The three
                // parts sum to waiting_, and the unsigned subtractions from it cannot wrap.
                forward = std::min(counts_.fw_lost_msg - forward_before, waiting_);
                backward = std::min(counts_.sw_lost_msg - backward_before, waiting_ - forward);
            }
            observer_.packets_lost(forward, backward, waiting_ - forward - backward);
        }
        waiting_ = 0;
        run_flushed_ = false;
        recent_ <<= 1;
        recent_.set(0);
        lost_in_a_row_ = 0;
        last_heard_ = now;
        break;
    }
    }
    report_split_known();
    report_up();
}

void SessionAccounting::arrival_refused(ReflectionMatch arrival) {
    switch (arrival) {
    case ReflectionMatch::kMatched:
        break;
    case ReflectionMatch::kLate:
        observer_.packet_late();
        break;
    case ReflectionMatch::kDuplicate:
        observer_.packet_duplicate();
        break;
    case ReflectionMatch::kImplausible:
        observer_.packet_discarded(DiscardReason::kImplausible);
        break;
    case ReflectionMatch::kUnknownSequence:
        observer_.packet_discarded(DiscardReason::kUnknownSequence);
        break;
    }
}

void SessionAccounting::report_split_known() {
    const bool known = split_known();
    if (reported_split_known_ != known) {
        observer_.set_loss_split_known(known);
        reported_split_known_ = known;
    }
}

void SessionAccounting::report_up() {
    // recent_ is left as it was when a session ends, so running_ must be tested too.
    const bool up = running_ && recent_.any();
    if (reported_up_ != up) {
        observer_.set_up(up);
        reported_up_ = up;
    }
}

// Both limits must be met. At one packet a second, ten losses take about ten seconds and the time
// limit decides; at one every ten seconds, the thirty seconds are long past when the tenth loss
// settles.
bool SessionAccounting::reflector_silent(TimePoint now) const {
    return running_ && lost_in_a_row_ >= kSilentPackets && now - last_heard_ >= kSilentTime;
}
