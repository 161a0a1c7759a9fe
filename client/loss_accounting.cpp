/*
 * Formats loss counts as text, each line with its own newline so that a report is made by
 * appending lines.
 */
#include "client/loss_accounting.h"

#include <cstdio>

#include "common/metrics.h"

namespace {

// The format must take two unsigned numbers and a double, in that order.
std::string loss_line(const char *format, uint32_t lost, uint32_t total) {
    char line[128];
    snprintf(line, sizeof line, format, lost, total, loss_ratio(lost, total));
    return line;
}

}  // namespace

std::string rt_line(uint32_t lost, uint32_t total) {
    return loss_line("RT Lost packets: %u/%u,  RT Loss Ratio: %3.2f%%\n", lost, total);
}

std::string fw_line(const LossCounts &counts) {
    return loss_line("FW Lost packets: %u/%u,  FW Loss Ratio: %3.2f%%\n", counts.fw_lost_msg, counts.rt_msg);
}

// A packet lost on the way out never starts the way back, so the total shrinks by the forward
// losses: 50 packets with 5 lost forward leave 45.
std::string sw_line(const LossCounts &counts) {
    return loss_line("SW Lost packets: %u/%u,  SW Loss Ratio: %3.2f%%\n", counts.sw_lost_msg,
                     counts.rt_msg - counts.fw_lost_msg);
}

std::string loss_report(const LossCounts &counts, uint32_t total, bool with_directions) {
    std::string report = rt_line(counts.lost_msg, total);
    if (with_directions) {
        report += fw_line(counts);
        report += sw_line(counts);
    }
    return report;
}

bool directions_known(const LossCounts &counts) { return counts.rt_msg != 0 && counts.lost_msg != 0; }

std::string session_loss_report(const LossCounts &counts, uint32_t total) {
    return loss_report(counts, total, directions_known(counts));
}
