// Round-trip, forward and backward loss counts of one test session, applied
// one settled packet at a time in sender order. Pure: no I/O. Every count
// only grows, so a reader may export them as counters.
#pragma once

#include <cstdint>

struct LossCounts {
    uint32_t lost_msg = 0;     // packets with no matching reflection (round-trip losses)
    uint32_t rt_msg = 0;       // packets sent from the first matched reflection to the latest one
    uint32_t fw_lost_msg = 0;  // forward losses within that span
    uint32_t sw_lost_msg = 0;  // backward losses within that span
    uint32_t snd_sn = 0;       // sender number of the latest matched reflection
    uint32_t rcv_sn = 0;       // reflector number of the latest matched reflection
};

// A packet whose reflection did not come in time.
void count_lost(LossCounts *counts);

// The reflection of packet `index` carrying reflector number `rcv_number`;
// reflections must be counted in sender order. Between two matches, ds
// packets were sent and the reflector used dr numbers; a dr below ds means
// ds - dr packets never reached it, the rest of the ds - 1 unmatched ones
// lost their reflection (a reflection that came too late is one of those).
// No count ever wraps or goes down.
void count_reflection(LossCounts *counts, uint32_t index, uint32_t rcv_number);
