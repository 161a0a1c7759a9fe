// Round-trip, forward and backward loss counts of one test session, and the
// lines that report them. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string>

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

// The reflection of packet `index` carrying reflector number `rcv_number`.
// Between two matches, ds packets were sent and the reflector used dr numbers;
// a dr below ds means ds - dr packets never reached it, the rest of the ds - 1
// unmatched ones lost their reflection. No count ever wraps.
void count_reflection(LossCounts *counts, uint32_t index, uint32_t rcv_number);

// "RT Lost packets: ..." with `lost` of `total`; likewise the FW and SW lines.
std::string rt_line(uint32_t lost, uint32_t total);
std::string fw_line(const LossCounts &counts);
std::string sw_line(const LossCounts &counts);

// The lines of a report over `total` packets: RT, then FW and SW when
// `with_directions`.
std::string loss_report(const LossCounts &counts, uint32_t total, bool with_directions);

// Whether a report splits the round-trip loss into FW and SW: only when a
// packet was lost and a reflection has opened the span the split covers.
bool directions_known(const LossCounts &counts);

// The report of a session over `total` packets, ten-packet or final: RT, and
// FW and SW when directions_known.
std::string session_loss_report(const LossCounts &counts, uint32_t total);
