/*
 * Folds what a session's steps settle into its running record, one packet or discarded datagram at
 * a time. The fate of an outcome decides how far it goes: a failed send or a lost packet changes
 * the counts alone, while a reflected one goes on to the delays, the TTL and TOS ranges and the
 * clocks' estimates.
 */
#include "client/session_record.h"

void OctetRange::add(uint8_t value) {
    // The first value sets both ends: 64 then 60 gives min 60 and max 64. Without `seen`, min
    // would stay at its initial 0.
    if (!seen || value < min) {
        min = value;
    }
    if (!seen || value > max) {
        max = value;
    }
    seen = true;
}

void Discards::add(DiscardReason kind) {
    switch (kind) {
    case DiscardReason::kLate:
        ++late;
        break;
    case DiscardReason::kDuplicate:
        ++duplicate;
        break;
    case DiscardReason::kShort:
        ++short_datagram;
        break;
    case DiscardReason::kWrongSource:
        ++wrong_source;
        break;
    case DiscardReason::kUnknownSequence:
        ++unknown_sequence;
        break;
    case DiscardReason::kUnauthenticated:
        ++unauthenticated;
        break;
    case DiscardReason::kImplausible:
        ++implausible;
        break;
    }
}

uint64_t SessionRecord::icmp_total() const {
    uint64_t total = 0;
    for (const uint64_t count : icmp_errors) {
        total += count;
    }
    return total;
}

void SessionRecord::apply(const PacketOutcome &outcome) {
    switch (outcome.fate) {
    case PacketFate::kSendFailed:
        // Lost to the measurement like a packet whose reflection never came:
        // the path (a firewall refusing it on the way out) kept it from the
        // reflector, and the forward count already sees its number's gap.
        ++send_failures;
        count_lost(&counts);
        return;
    case PacketFate::kLost:
        count_lost(&counts);
        // A packet raises either `sent` or `send_failures`, not both, so completed() can add the
        // two.
        ++sent;
        return;
    case PacketFate::kReflected:
        break;
    }
    const ReflectionFigures &r = outcome.reflection;
    const PacketDelays &delays = r.delays;
    ++sent;
    count_reflection(&counts, outcome.sequence, r.reflector_number);
    if (stamp_split) {
        stamp_split->add_reply(outcome.sequence, r.reflector_number);
    }
    // The statistics are kept in milliseconds, the histograms in microseconds: 1500 is added here
    // as 1.5.
    stats.add(outcome.sequence, static_cast<double>(delays.rtt_usec) / 1000.0);
    rtt_usec.add(static_cast<int64_t>(delays.rtt_usec));
    if (delays.one_way_known) {
        fwd_usec.add(delays.fwd_usec);
        swd_usec.add(delays.swd_usec);
        fwd_sum_usec += static_cast<double>(delays.fwd_usec);
        swd_sum_usec += static_cast<double>(delays.swd_usec);
    }
    intd_sum_usec += static_cast<double>(delays.intd_usec);
    // matched() is the count of rtt_usec, which was raised above, so 1 means the first reflection.
    // Its value then replaces the initial 0 even when it is smaller.
    if (matched() == 1 || delays.intd_usec > intd_max_usec) {
        intd_max_usec = delays.intd_usec;
    }
    fw_ttl.add(r.forward_ttl);
    fw_tos.add(r.forward_tos);
    sw_ttl.add(r.backward_ttl);
    sw_tos.add(r.backward_tos);
    if (reflected_octets_differing && r.reflected_octets_differ) {
        *reflected_octets_differing += 1;
    }
    if (!reflector_estimate) {
        own_estimate = outcome.sent.error_estimate;
        reflector_estimate = r.reflector_estimate;
    }
}
