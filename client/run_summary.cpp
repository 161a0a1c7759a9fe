/*
 * Folds a session's record into the run's totals and lists the sessions that got no reflection.
 */
#include "client/run_summary.h"

void RunSummary::add(uint32_t index, const SessionRecord &record) {
    // A session with no completed packet is not called silent, as nothing was yet decided.
    if (record.matched() == 0 && record.completed() != 0) {
        silent_sessions.push_back(index);
    }
    packets_sent += record.sent;
    reflections_matched += record.matched();
    rt_lost += record.counts.lost_msg;
    send_failures += record.send_failures;
    icmp_errors += record.icmp_total();
    const Discards &d = record.discards;
    datagrams_discarded += d.late + d.duplicate + d.short_datagram + d.wrong_source + d.unknown_sequence +
                           d.unauthenticated + d.implausible;
}
