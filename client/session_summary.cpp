/*
 * Turns a finished session record into the text printed for it, without changing the record. Small
 * helpers format counts, percentages and delays, and the public functions join them into lines,
 * leaving out those that have nothing to show. Delays reach the formatter in microseconds and are
 * printed in milliseconds.
 */
#include "client/session_summary.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/address.h"
#include "common/error_estimate.h"

namespace {

// Only a count of exactly 1 takes the singular; 0 takes the plural, as in "0 packets".
std::string counted(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string percent(uint64_t part, uint64_t whole) {
    char text[32];
    // An empty whole gives 0.00% instead of a division by zero; 1 of 3 gives 33.33%.
    const double ratio = whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    snprintf(text, sizeof text, "%.2f%%", ratio);
    return text;
}

// Joins the figures with slashes, three decimals each: 1500 and 2250 microseconds become
// "1.500/2.250".
std::string msec_figures(std::initializer_list<double> usec) {
    std::string text;
    for (const double figure : usec) {
        char one[32];
        snprintf(one, sizeof one, "%s%.3f", text.empty() ? "" : "/", figure / 1000.0);
        text += one;
    }
    return text;
}

bool synchronized(const std::optional<uint16_t> &estimate) {
    // The estimate is stored in network order, hence ntohs. A missing one counts as not
    // synchronized.
    return estimate && error_estimate_synchronised(ntohs(*estimate));
}

}  // namespace

std::string discard_lines(const Discards &d) {
    // The order of this table is the order of the printed lines.
    const struct {
        uint64_t count;
        const char *one;
        const char *many;
    } kinds[] = {
        {d.implausible, "implausible reply (its timestamps cannot be right)",
         "implausible replies (their timestamps cannot be right)"},
        {d.late, "late reply (after its packet's timeout)", "late replies (after their packets' timeout)"},
        {d.duplicate, "duplicate reply", "duplicate replies"},
        {d.wrong_source, "datagram from the wrong source (not the reflector's test port)",
         "datagrams from the wrong source (not the reflector's test port)"},
        {d.short_datagram, "datagram too short to be a reply", "datagrams too short to be a reply"},
        {d.unauthenticated, "unauthenticated reply (its HMAC does not verify)",
         "unauthenticated replies (their HMAC does not verify)"},
        {d.unknown_sequence, "reply to a packet never sent", "replies to packets never sent"},
    };
    std::string lines;
    for (const auto &kind : kinds) {
        if (kind.count != 0) {
            lines += "Discarded: " + counted(kind.count, kind.one, kind.many) + "\n";
        }
    }
    return lines;
}

std::string icmp_summary_line(const SessionRecord &record) {
    std::string kinds;
    for (std::size_t k = 0; k < kIcmpKinds; ++k) {
        if (record.icmp_errors[k] != 0) {
            // The record keeps counts per kind, not the errors themselves, so an error with only
            // its kind set is built to get the text. kOther gets a fixed word, as its count may
            // cover different errors.
            IcmpError error;
            error.kind = static_cast<IcmpKind>(k);
            kinds += (kinds.empty() ? "" : ", ") + std::to_string(record.icmp_errors[k]) + " " +
                     (error.kind == IcmpKind::kOther ? std::string("other") : icmp_kind_text(error));
        }
    }
    std::string lines = kinds.empty() ? "" : "ICMP errors: " + kinds + "\n";
    if (!record.ended_by.empty()) {
        lines += "The session ended at once: " + record.ended_by + "\n";
    }
    return lines;
}

std::string session_label(const SessionIdentity &session) {
    return "session " + std::to_string(session.index) + ", reflector " +
           endpoint_text(session.server_address, session.reflector_port);
}

std::string session_summary_lines(const SessionIdentity &session, const SessionRecord &record) {
    const LossCounts &c = record.counts;
    // Failed sends are in this total and in lost_msg as well, so the loss percentage has a
    // matching base: 10 packets done with, one lost on the way and one failed send, give 2 lost
    // (20.00%).
    const uint32_t total = record.completed();
    std::string lines = "--- " + session_label(session) + " ---\n";
    std::string packets = counted(total, "packet", "packets");
    if (record.send_failures != 0) {
        packets += " (" + counted(record.send_failures, "send failed", "sends failed") + ")";
    }
    packets += ", " + std::to_string(record.matched()) + " reflected, " + std::to_string(c.lost_msg) + " lost (" +
               percent(c.lost_msg, total) + ")";
    if (c.lost_msg != 0 && record.split_reportable()) {
        // The two directions have different bases. Forward loss is a share of rt_msg, backward
        // loss a share of what forward loss left over: with rt_msg 100, 10 lost forward and 9 lost
        // backward, both print 10.00%, the second being 9 of 90.
        packets += ": forward " + std::to_string(c.fw_lost_msg) + " (" + percent(c.fw_lost_msg, c.rt_msg) +
                   "), backward " + std::to_string(c.sw_lost_msg) + " (" +
                   percent(c.sw_lost_msg, c.rt_msg - c.fw_lost_msg) + ")";
    }
    lines += packets + "\n";
    if (record.matched() != 0) {
        const RoundTripStatistics &st = record.stats;
        // The statistics are in milliseconds, so they are scaled up to the microseconds that
        // msec_figures expects; the histogram percentiles already are in microseconds.
        lines += "round trip min/mean/max/stddev " +
                 msec_figures({st.latency_min() * 1000.0, st.latency_avr() * 1000.0, st.latency_max() * 1000.0,
                               st.latency_stddev() * 1000.0}) +
                 " ms, p50/p90/p99 " +
                 msec_figures({record.rtt_usec.percentile(50), record.rtt_usec.percentile(90),
                               record.rtt_usec.percentile(99)}) +
                 " ms\n";
    }
    // SessionRecord::apply adds to both directions together, so the forward count is the divisor
    // for both sums. It can be 0 although packets were reflected, when no reply had known one-way
    // delays.
    const uint64_t one_way = record.fwd_usec.count();
    if (one_way != 0) {
        const double n = static_cast<double>(one_way);
        lines += "one-way forward min/mean/max " +
                 msec_figures({static_cast<double>(record.fwd_usec.min()), record.fwd_sum_usec / n,
                               static_cast<double>(record.fwd_usec.max())}) +
                 " ms, backward " +
                 msec_figures({static_cast<double>(record.swd_usec.min()), record.swd_sum_usec / n,
                               static_cast<double>(record.swd_usec.max())}) +
                 " ms";
        // A one-way delay compares two clocks, so the note appears unless both ends claim
        // synchronization. The estimates are those of the first matched reflection.
        if (!synchronized(record.own_estimate) || !synchronized(record.reflector_estimate)) {
            lines += " (clocks not synchronized)";
        }
        lines += "\n";
    }
    return lines;
}
