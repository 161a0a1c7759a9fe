/*
 * Turns the events of a run into text lines. Per-packet lines and errors go to standard error,
 * loss reports and session results to the stream of text_out(). Most lines pass through emit,
 * which erases the status line first so that the two do not mix on the terminal. packet_settled
 * relies on a record that already includes the packet it is given, and session_ended formats the
 * totals that have built up in that record.
 */
#include "client/text_report.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "client/loss_accounting.h"
#include "client/metric_line.h"
#include "client/reflected_octets.h"
#include "client/run_summary.h"
#include "client/sender.h"
#include "client/session_summary.h"
#include "client/stamp_tlv_report.h"
#include "client/statistics.h"
#include "client/status_line.h"
#include "client/text_stream.h"
#include "common/error_estimate.h"

std::string session_loss_lines(const SessionRecord &record, uint32_t total) {
    return loss_report(record.counts, total, record.counts.lost_msg != 0 && record.split_reportable());
}

std::string session_end_lines(const SessionRecord &record, bool verbose) {
    std::string lines = latency_line(record.stats) + jitter_line(record.stats);
    if (verbose) {
        lines += debug_metrics_lines(record.stats);
    }
    // The total is the settled packets, not the planned ones: a session stopped after 40 of 100
    // reports its loss out of 40.
    lines += session_loss_lines(record, record.completed());
    if (record.reflected_octets_differing) {
        // Measured against the matched packets, since a lost one brought no octets to compare.
        lines += reflected_octets_line(*record.reflected_octets_differing, record.matched());
    }
    return lines;
}

void TextReporter::emit(FILE *stream, const std::string &text) {
    // Returns before the status line is touched, so an empty text does not erase it for nothing.
    if (text.empty()) {
        return;
    }
    if (status_ != nullptr) {
        status_->clear();
    }
    fputs(text.c_str(), stream);
}

void TextReporter::session_started(const SessionIdentity &) {
    // Repeats are suppressed within one session only; the next one reports the same ICMP error
    // again.
    icmp_lines_.clear();
    if (s_.verbose) {
        fprintf(stderr,
                "\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, FW TTL, SW TTL, SndTOS, FW_TOS, SW_TOS, "
                "NwRTD\t, IntD\t, FWD\t, SWD  [ms]\n");
    }
}

void TextReporter::packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                                  const SessionRecord &record) {
    const PacketOutcome &outcome = packet.outcome;
    // Sequences count from 0, so sequence 9 is the tenth packet. The value is widened before 1 is
    // added, so a 32-bit sequence cannot wrap to 0.
    const uint64_t done = static_cast<uint64_t>(outcome.sequence) + 1;
    const bool tenth = done % 10 == 0;
    switch (outcome.fate) {
    case PacketFate::kSendFailed:
    case PacketFate::kLost:
        if (s_.quiet) {
            return;
        }
        // A failed send's line came when its send failed.
        if (outcome.fate == PacketFate::kLost) {
            emit(stderr, lost_line(session.sender_port, session.reflector_port, outcome));
        }
        // Reached by failed sends as well as lost packets and, unlike the report after a
        // reflection, also printed when this is the last packet of the session.
        if (tenth) {
            emit(text_out(), session_loss_lines(record, static_cast<uint32_t>(done)));
        }
        return;
    case PacketFate::kReflected:
        break;
    }
    // These lines skip emit: status_terminal gives no terminal with -v, so there is no status line
    // to erase.
    if (s_.verbose) {
        // The record already counts this packet, hence 1 and not 0.
        if (record.matched() == 1) {  // the session's first reflection
            const uint16_t server_estimate = ntohs(outcome.reflection.reflector_estimate);
            fputs(clock_error_line(ntohs(outcome.sent.error_estimate), &server_estimate).c_str(), text_out());
        }
        fputs(metric_line(session.sender_port, session.reflector_port, s_.snd_tos, outcome,
                          static_cast<Mode>(session.workmode))
                  .c_str(),
              stderr);
    }
    // After the last packet, say 100 of 100, no report is due here, because session_end_lines
    // gives the loss figures.
    if (tenth && done < s_.test_sessions_msg && !s_.quiet) {
        emit(text_out(), session_loss_lines(record, static_cast<uint32_t>(done)));
    }
}

void TextReporter::send_failed(const SessionIdentity &, int error) {
    emit(stderr, std::string("Error sending test packet: ") + strerror(error) + "\n");
}

void TextReporter::icmp_error(const SessionIdentity &, const IcmpError &error) {
    const std::string line = icmp_error_line(error);
    // The formatted line is itself the key, and insert reports true only for a new one: a hundred
    // identical errors print one line.
    if (icmp_lines_.insert(line).second) {
        emit(stderr, line + "\n");
    }
}

void TextReporter::interval_ended(const SessionIdentity &, const IntervalFigures &figures) {
    emit(text_out(), interval_line(figures));
}

void TextReporter::session_not_measured(const SessionNotMeasured &session) {
    emit(stderr, "Session request " + std::to_string(session.request) + " not measured: " + session.reason + "\n");
}

void TextReporter::session_ended(const SessionIdentity &session, const SessionRecord &record) {
    // Stands before the empty-session test below, so the local clock line appears even when no
    // packet was settled. The null says there is no server estimate to show.
    if (s_.verbose && !record.own_estimate) {
        fputs(clock_error_line(current_error_estimate(), nullptr).c_str(), text_out());
    }
    if (record.completed() == 0) {
        // No figure of the session means anything: say so instead.
        emit(text_out(), "Nothing was measured in " + session_label(session) + ": it ended before its first packet\n");
        return;
    }
    // Collected into one string and emitted once, so the status line is erased once and the block
    // stays together.
    std::string lines = session_end_lines(record, s_.verbose) + discard_lines(record.discards) +
                        icmp_summary_line(record);
    if (s_.verbose && record.stamp) {
        lines += stamp_session_lines(*record.stamp, s_.stamp_ext);
    }
    lines += session_summary_lines(session, record);
    emit(text_out(), lines);
}

void TextReporter::run_ended(const RunEnd &run) {
    // The hints below use fprintf directly and not emit, so the line must be erased here.
    if (status_ != nullptr) {
        status_->clear();
    }
    // Packets went out and nothing at all came back: most often something on
    // the path drops them, not the server.
    const RunSummary &summary = run.summary;
    // A discarded datagram or an ICMP error shows that something did come back: 100 sent, none
    // matched and one ICMP error gives no hint.
    if (summary.packets_sent != 0 && summary.reflections_matched == 0 && summary.datagrams_discarded == 0 &&
        summary.icmp_errors == 0) {
        if (s_.stamp) {
            fprintf(stderr, "No test packet came back: a firewall on the path may drop the test packets\n");
        } else {
            fprintf(stderr, "No test packet came back: a firewall or a NAT on the path may drop the test packets; "
                            "--stamp crosses NATs that TWAMP cannot\n");
        }
    }
    print_failure(run.failure);
}
