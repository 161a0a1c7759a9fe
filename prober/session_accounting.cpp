/*
 * Turns settled packets into calls on the observer. Each settled packet that was sent updates the
 * loss counts, the direction split and the window of recent fates; report_losses and report_up
 * then compare these with what the observer was last told and pass on the difference. A new
 * session clears the counts together with their reported copies. Arrivals that settle no packet
 * bypass this state and go straight to the observer.
 */
#include "prober/session_accounting.h"

#include "common/error_estimate.h"

#include <arpa/inet.h>

namespace {

constexpr double kSecondsPerUsec = 1e-6;

}  // namespace

ReflectedPacket reflected_packet(const ReflectionFigures &figures) {
    const PacketDelays &d = figures.delays;
    ReflectedPacket packet;
    // Read as signed before the conversion, so that a 64-bit figure wrapped 5 below zero gives
    // -0.000005 s and not about 1.8e13 s.
    packet.round_trip_seconds = static_cast<double>(static_cast<int64_t>(d.rtt_usec)) * kSecondsPerUsec;
    packet.reflector_delay_seconds = static_cast<double>(d.intd_usec) * kSecondsPerUsec;
    // Otherwise both delays stay empty, which the observer can tell from a delay of zero.
    if (d.one_way_known) {
        packet.forward_delay_seconds = static_cast<double>(d.fwd_usec) * kSecondsPerUsec;
        packet.backward_delay_seconds = static_cast<double>(d.swd_usec) * kSecondsPerUsec;
    }
    packet.backward_ttl = figures.backward_ttl;
    return packet;
}

// Nothing has been reported yet, so this call tells the observer at once that the target is down.
// The observer must be ready for calls by then.
SessionAccounting::SessionAccounting(TargetObserver &observer, bool stamp) : observer_(observer), stamp_(stamp) {
    report_up();
}

void SessionAccounting::session_started(TimePoint now, double unix_seconds) {
    counts_ = LossCounts{};
    split_ = StampDirectionSplit{};
    // Must be cleared together with counts_: the increments are unsigned differences, and an old
    // reported value above the new count would wrap. The reported split and up states stay, as
    // they describe the observer, not the session.
    reported_round_trip_ = reported_forward_ = reported_backward_ = 0;
    running_ = true;
    recent_.reset();
    lost_in_a_row_ = 0;
    last_heard_ = now;
    observer_.session_started(unix_seconds);
    report_losses();
    report_up();
}

void SessionAccounting::session_ended() {
    running_ = false;
    report_up();
}

void SessionAccounting::packet_settled(const PacketOutcome &outcome, TimePoint now) {
    switch (outcome.fate) {
    case PacketFate::kSendFailed:
        return;  // neither sent nor lost
    case PacketFate::kLost:
        count_lost(&counts_);
        recent_ <<= 1;
        ++lost_in_a_row_;
        break;
    case PacketFate::kReflected: {
        const ReflectionFigures &r = outcome.reflection;
        count_reflection(&counts_, outcome.sequence, r.reflector_number);
        split_.add_reply(outcome.sequence, r.reflector_number);
        observer_.packet_reflected(reflected_packet(r));
        const uint16_t local = ntohs(outcome.sent.error_estimate);
        const uint16_t reflector = ntohs(r.reflector_estimate);
        observer_.set_clock(ClockSide::kLocal, error_estimate_synchronised(local),
                            error_estimate_msec(local) / 1000.0);
        observer_.set_clock(ClockSide::kReflector, error_estimate_synchronised(reflector),
                            error_estimate_msec(reflector) / 1000.0);
        // The shift drops the oldest fate. After one reflection, nine losses leave its bit at
        // position 9 and the target up; the tenth pushes it out.
        recent_ <<= 1;
        recent_.set(0);
        lost_in_a_row_ = 0;
        last_heard_ = now;
        break;
    }
    }
    report_losses();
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

void SessionAccounting::report_losses() {
    // Asked before the increments are worked out, and told to the observer before packets_lost, so
    // that the observer knows the split's state when the figures arrive.
    const bool known = !stamp_ || split_.known(counts_.lost_msg);
    if (reported_split_known_ != known) {
        observer_.set_loss_split_known(known);
        reported_split_known_ = known;
    }
    // If 3 losses, 2 forward and 1 backward, settle while the split is unknown, the observer gets
    // (3, 0, 0); once it is known, (0, 2, 1).
    const uint64_t round_trip = counts_.lost_msg - reported_round_trip_;
    uint64_t forward = 0;
    uint64_t backward = 0;
    if (known) {
        // Held back while unknown, handed on in full once the split is known again.
        forward = counts_.fw_lost_msg - reported_forward_;
        backward = counts_.sw_lost_msg - reported_backward_;
        reported_forward_ = counts_.fw_lost_msg;
        reported_backward_ = counts_.sw_lost_msg;
    }
    reported_round_trip_ = counts_.lost_msg;
    if (round_trip != 0 || forward != 0 || backward != 0) {
        observer_.packets_lost(round_trip, forward, backward);
    }
}

void SessionAccounting::report_up() {
    const bool up = running_ && recent_.any();
    if (reported_up_ != up) {
        observer_.set_up(up);
        reported_up_ = up;
    }
}

bool SessionAccounting::reflector_silent(TimePoint now) const {
    // Both limits are needed. At ten packets a second, ten losses take about a second, too short a
    // silence; at one packet every ten seconds, thirty seconds hold only about three losses.
    return running_ && lost_in_a_row_ >= kSilentPackets && now - last_heard_ >= kSilentTime;
}
