// The text report of a run: per-packet lines, the ten-packet loss reports,
// the verbose clock-error line, the lines that end each session, the
// --report-every lines, and the run's last diagnostics. Each line is made
// from the outcomes and the record they were applied to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "client/reporter.h"
#include "client/session_record.h"
#include "client/settings.h"

// The loss lines of a session over `total` packets: RT, and FW and SW only
// after a loss and only when their figures mean something (the JSON's rule).
std::string session_loss_lines(const SessionRecord &record, uint32_t total);

// The lines that end a session, over the packets whose fate is known:
// latency, jitter, with `verbose` the per-packet list, then the loss report
// and, in reflect-octets mode, the line of the octets that differed.
std::string session_end_lines(const SessionRecord &record, bool verbose);

class StatusLine;

class TextReporter final : public Reporter {
public:
    // `status`: the terminal's status line, erased before each line; may be null.
    explicit TextReporter(const ClientSettings &s, StatusLine *status = nullptr) : s_(s), status_(status) {}

    // With -v the column header.
    void session_started(const SessionIdentity &session) override;
    // With -v the clock-error line at the first reflection and the metric
    // line; the placeholder line of a lost packet; every tenth packet the
    // loss report (after a reflection only when more packets follow). With
    // -q neither placeholders nor loss reports.
    void packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                        const SessionRecord &record) override;
    // "Error sending test packet: REASON" on standard error.
    void send_failed(const SessionIdentity &session, int error) override;
    // Its line on standard error, the first time its kind and sender came
    // in the session.
    void icmp_error(const SessionIdentity &session, const IcmpError &error) override;
    void interval_ended(const SessionIdentity &session, const IntervalFigures &figures) override;
    // "Session request N not measured: REASON".
    void session_not_measured(const SessionNotMeasured &session) override;
    // The end lines, the discarded datagrams, with -v a STAMP session's
    // extension lines, and the summary block (with -v first the clock-error
    // line when no reflection came); one line instead when the session ended
    // before its first packet.
    void session_ended(const SessionIdentity &session, const SessionRecord &record) override;
    // The hint when nothing came back at all, then the failure line.
    void run_ended(const RunEnd &run) override;

private:
    // Writes `text` to `stream`, the status line erased first.
    void emit(FILE *stream, const std::string &text);

    const ClientSettings &s_;
    StatusLine *status_;
    std::set<std::string> icmp_lines_;  // printed in the current session
};
