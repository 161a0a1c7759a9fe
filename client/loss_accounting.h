// The lines that report a test session's loss counts. Pure: no I/O.
#pragma once

#include <cstdint>
#include <string>

#include "common/measure/loss_counts.h"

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
