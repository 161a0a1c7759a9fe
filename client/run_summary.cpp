#include "client/run_summary.h"

void RunSummary::add(const SessionRecord &record) {
    packets_sent += record.sent;
    reflections_matched += record.matched();
    rt_lost += record.counts.lost_msg;
    send_failures += record.send_failures;
    const Discards &d = record.discards;
    datagrams_discarded += d.late + d.duplicate + d.short_datagram + d.wrong_source + d.unknown_sequence +
                           d.unauthenticated + d.implausible;
}
