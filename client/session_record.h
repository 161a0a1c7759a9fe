// Everything the client learns about one test session while it runs, in
// memory that does not grow with the packet count (only the verbose list of
// round trips keeps one entry per reflected packet): the loss counts, the
// latency and jitter figures, delay histograms for percentiles, the
// datagrams discarded, the TTL and TOS seen each way and the clocks' error
// estimates. Pure: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "client/histogram.h"
#include "client/loss_accounting.h"
#include "client/stamp_figures.h"
#include "client/statistics.h"
#include "common/measure/packet_outcome.h"
#include "common/measure/stamp_split.h"
#include "common/sender/icmp_errors.h"
#include "common/metrics.h"
#include "common/twamp.h"

// The smallest and largest octet seen.
struct OctetRange {
    bool seen = false;
    uint8_t min = 0;
    uint8_t max = 0;
    void add(uint8_t value);
};

// Datagrams on a test socket that were not the reflection awaited.
struct Discards {
    uint64_t late = 0;              // the reflection of an earlier packet that was not matched
    uint64_t duplicate = 0;         // a further reflection of a packet already matched
    uint64_t short_datagram = 0;    // too short to be a reflection
    uint64_t wrong_source = 0;      // not from the server's test port
    uint64_t unknown_sequence = 0;  // a sender number not sent yet
    uint64_t unauthenticated = 0;   // modes 2 and 4: its HMAC does not verify
    uint64_t implausible = 0;       // its timestamps cannot be right (reflection_plausible)

    void add(DiscardReason kind);
};

struct SessionRecord {
    explicit SessionRecord(bool keep_samples) : stats(keep_samples) {}

    // Applies one settled packet (in sender order): the loss counts (a failed
    // send is round-trip loss too), the
    // statistics, the delay histograms, the TTL and TOS ranges, the
    // reflected octets that differ and the clocks' error estimates.
    void apply(const PacketOutcome &outcome);

    uint64_t matched() const { return rtt_usec.count(); }

    // Whether the FW/SW split of the counts may be reported: always against a
    // TWAMP reflector, by stamp_split's rule against a STAMP one.
    bool split_known() const { return !stamp_split || stamp_split->known(counts.lost_msg); }

    // Whether the FW/SW figures mean something: the split is known, and
    // after a loss a reflection came back (the split starts at the first one).
    bool split_reportable() const { return split_known() && (counts.lost_msg == 0 || counts.rt_msg != 0); }

    LossCounts counts;
    // Set for a STAMP session: its reflector may copy the sender's numbers.
    std::optional<StampDirectionSplit> stamp_split;
    RoundTripStatistics stats;
    uint32_t sent = 0;           // packets sent whose fate is known
    uint32_t send_failures = 0;  // packets whose send failed (counted in counts.lost_msg too)
    // Reflect-octets mode: matched reflections whose reflected octets were
    // not the ones sent (RFC 6038); none outside the mode.
    std::optional<uint32_t> reflected_octets_differing;
    // Packets done with, failed sends included.
    uint32_t completed() const { return sent + send_failures; }
    bool interrupted = false;    // a stop signal ended the session early

    LogLinearHistogram rtt_usec;
    LogLinearHistogram fwd_usec;
    LogLinearHistogram swd_usec;
    double fwd_sum_usec = 0.0;
    double swd_sum_usec = 0.0;
    double intd_sum_usec = 0.0;
    int64_t intd_max_usec = 0;

    OctetRange fw_ttl, fw_tos, sw_ttl, sw_tos;
    Discards discards;
    // From the first matched reflection (network order).
    std::optional<uint16_t> own_estimate;
    std::optional<uint16_t> reflector_estimate;
    // A STAMP session: what its replies' extensions said.
    std::optional<StampSessionFigures> stamp;
    // The ICMP errors its packets drew, by kind.
    std::array<uint64_t, kIcmpKinds> icmp_errors{};
    uint64_t icmp_total() const;
    // Why it ended before its last packet, when an ICMP error ended it
    // ("port unreachable"); empty otherwise.
    std::string ended_by;
};
