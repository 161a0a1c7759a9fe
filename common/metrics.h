// The delays of a reflection as the client sees them (the loss ratio of
// every loss line has a header of its own, included here; the client's
// metric line is the client's own).
#pragma once

#include <cstdint>

#include "common/loss_ratio.h"
#include "common/twamp.h"

// The delays of one reflection as the client sees it, from the four
// timestamps (RFC 5357 section 4.2): forward (T2 - T1), backward (T4 - T3),
// the reflector's internal delay (T3 - T2), all signed microseconds, and the
// round trip T4 - T1 (unsigned, wraps when T1 lies after T4). A reflector
// that stamps in another time scale than the sender's clock (PTP time, RFC
// 8762 section 4.2.1) leaves the one-way delays unknown; the round trip and
// the holding time are differences within one clock and stay known.
struct PacketDelays {
    int64_t fwd_usec;
    int64_t swd_usec;
    int64_t intd_usec;
    uint64_t rtt_usec;
    bool one_way_known = true;  // false: fwd_usec and swd_usec mean nothing
};
PacketDelays packet_delays(const TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack);

// The round trip less the reflector's holding time, (T4 - T1) - (T3 - T2):
// the sum of the one-way delays, known even when they are not.
int64_t network_rtt_usec(const PacketDelays &delays);
