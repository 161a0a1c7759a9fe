/*
 * Turns settled packet outcomes and the running session record into printed lines. A caller prints
 * the header with start(), hands each outcome to packet() once the record includes it, and
 * finishes with end(). The column header goes straight to stderr, while the other lines written
 * here follow text_out().
 */
#include "client/text_report.h"

#include <arpa/inet.h>

#include <cstdio>

#include "client/loss_accounting.h"
#include "client/metric_line.h"
#include "client/reflected_octets.h"
#include "client/statistics.h"
#include "client/text_stream.h"
#include "common/error_estimate.h"
#include "common/metrics.h"

std::string session_loss_lines(const SessionRecord &record, uint32_t total) {
    return loss_report(record.counts, total, record.counts.lost_msg != 0 && record.split_reportable());
}

void SessionText::start() const {
    if (verbose) {
        fprintf(stderr,
                "\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, FW TTL, SW TTL, SndTOS, FW_TOS, SW_TOS, "
                "NwRTD\t, IntD\t, FWD\t, SWD  [ms]\n");
    }
}

void SessionText::packet(const PacketOutcome &outcome, const SessionRecord &record) const {
    const twamp_test_info &e = target_.entry;
    // Sequences count from 0, so sequence 9 gives done = 10 and triggers a report. Widening before
    // the addition keeps a 32-bit sequence from wrapping.
    const uint64_t done = static_cast<uint64_t>(outcome.sequence) + 1;
    const bool tenth = done % 10 == 0;
    switch (outcome.fate) {
    case PacketFate::kSendFailed:
        return;  // its perror-form line came when the send failed
    case PacketFate::kLost:
        print_lost_line(e.testport, e.port, outcome);
        if (tenth) {
            fputs(session_loss_lines(record, static_cast<uint32_t>(done)).c_str(), text_out());
        }
        return;
    case PacketFate::kReflected:
        break;
    }
    // Relies on the record already including this outcome; applied afterwards, the line would move
    // to the second reflection.
    if (verbose && record.matched() == 1) {  // the session's first reflection
        const uint16_t server_estimate = ntohs(outcome.reflection.reflector_estimate);
        fputs(clock_error_line(ntohs(outcome.sent.error_estimate), &server_estimate).c_str(), text_out());
    }
    print_metric_line(e.testport, e.port, s_.snd_tos, outcome, static_cast<Mode>(target_.workmode));
    // With 20 packets configured, a reflected packet 20 prints no report here, because end()
    // prints the totals straight after.
    if (tenth && done < s_.test_sessions_msg) {
        fputs(session_loss_lines(record, static_cast<uint32_t>(done)).c_str(), text_out());
    }
}

void SessionText::end(const SessionRecord &record) const {
    if (verbose && !record.own_estimate) {
        fputs(clock_error_line(current_error_estimate(), nullptr).c_str(), text_out());
    }
    compute_latency(record.stats);
    compute_jitter(record.stats);
    if (verbose) {
        output_debug_metrics(record.stats);
    }
    fputs(session_loss_lines(record, record.completed()).c_str(), text_out());
    // Tests whether a count is present, not its value, so a held 0 still prints.
    if (record.reflected_octets_differing) {
        fputs(reflected_octets_line(*record.reflected_octets_differing, record.matched()).c_str(), text_out());
    }
}
