/*
 * Drives each test session from its first step to its end and feeds what the steps return to the
 * record, the interval report and the reporter. A step's ICMP errors are handled before its
 * outcomes, because they may end the session and add the abandoned packets to that same step. The
 * record is updated before the reporter sees an outcome, so a report includes the packet it is
 * about. The sessions run one after another, each with a fresh record that is added to the run's
 * summary whatever ended it.
 */
#include "client/session_run.h"

#include <chrono>
#include <memory>
#include <optional>

#include "client/interval_report.h"

namespace {

// The step's ICMP errors into the record and the reports. A STAMP
// reflector's port that is closed before any reply came ends the session:
// nothing listens there, and waiting for the rest tells nothing.
void take_icmp_errors(const SenderStep &step, const SessionTarget &target, const SessionIdentity &id,
                      const SessionSender &sender, SessionRecord *record, Reporter &report) {
    for (const IcmpError &error : step.icmp_errors) {
        record->icmp_errors[static_cast<std::size_t>(error.kind)] += 1;
        report.icmp_error(id, error);
        // Only the first such error is kept as the reason. Once any_reply() is true the error is
        // still counted and reported, but the session goes on.
        if (target.protocol == Protocol::kStamp && error.kind == IcmpKind::kPortUnreachable && !sender.any_reply() &&
            record->ended_by.empty()) {
            record->ended_by = icmp_kind_text(error);
        }
    }
}

// The step's discards and outcomes, in sender order, each applied to the
// record (a matched STAMP reply's extensions just before) and reported.
void apply_outcomes(const SenderStep &step, const SessionIdentity &id, const ClientSettings &s,
                    SessionRecord *record, IntervalReport *intervals, Reporter &report) {
    for (const DiscardReason discard : step.discards) {
        record->discards.add(discard);
    }
    auto reply = step.replies.begin();
    for (const PacketOutcome &outcome : step.outcomes) {
        std::optional<StampPacketFigures> stamp;
        // Replies are a subsequence of the outcomes, so one cursor is enough. With outcomes 4
        // reflected, 5 lost and 6 reflected, and replies 4 and 6, the cursor rests on 6 while 5
        // passes without figures.
        if (reply != step.replies.end() && reply->sequence == outcome.sequence &&
            outcome.fate == PacketFate::kReflected) {
            stamp = reply->stamp;
            // record->stamp must hold a value here; run_test_session sets it for STAMP before the
            // first step.
            record->stamp->add(*stamp, s.stamp_ext);
            ++reply;
        }
        record->apply(outcome);
        intervals->add(outcome);
        // The pointer refers to this iteration's local copy, so it is valid only during the call.
        report.packet_settled(id, SettledPacket{outcome, stamp ? &*stamp : nullptr}, *record);
    }
}

}  // namespace

SessionEnd run_test_session(const SessionTarget &target, const SessionIdentity &id, const ClientSettings &s,
                            SessionRecord *record, Reporter &report) {
    report.session_started(id);
    if (target.protocol == Protocol::kStamp) {
        // A stateless STAMP reflector may copy the sender's numbers: the
        // FW/SW split then follows StampDirectionSplit.
        record->stamp_split.emplace();
        record->stamp.emplace();
    }
    if ((target.workmode & kModeReflectOctets) != 0) {
        // Giving the optional a value turns the counting on: SessionRecord::apply skips it while
        // the optional is empty.
        record->reflected_octets_differing = 0;
    }
    SessionSender sender(target, s);
    IntervalReport intervals(s.report_every_sec, std::chrono::steady_clock::now());
    for (;;) {
        SenderStep step = sender.step();
        for (const int error : step.send_errors) {
            report.send_failed(id, error);
        }
        take_icmp_errors(step, target, id, sender, record, report);
        // A step that has already ended keeps its own end. Otherwise the packets in flight are
        // settled as lost and appended after this step's outcomes, which keeps sender order. The
        // session then counts as completed, so the run moves on to the next one.
        if (!record->ended_by.empty() && step.end == StepEnd::kGoOn) {
            SenderStep rest = sender.abandon();
            step.outcomes.insert(step.outcomes.end(), rest.outcomes.begin(), rest.outcomes.end());
            step.replies.insert(step.replies.end(), rest.replies.begin(), rest.replies.end());
            step.end = StepEnd::kFinished;
        }
        apply_outcomes(step, id, s, record, &intervals, report);
        const auto now = std::chrono::steady_clock::now();
        // While the session runs, an interval is reported when its time is up; at the end,
        // whatever is still pending is reported, so the last partial interval is not dropped.
        if (step.end == StepEnd::kGoOn ? intervals.due(now) : intervals.pending()) {
            report.interval_ended(id, intervals.take(now));
        }
        switch (step.end) {
        case StepEnd::kGoOn:
            break;
        case StepEnd::kFinished:
            return SessionEnd::kCompleted;
        case StepEnd::kStopped:
            record->interrupted = true;
            return SessionEnd::kStopped;
        case StepEnd::kControlClosed:
            record->interrupted = true;
            return SessionEnd::kControlClosed;
        }
    }
}

SessionEnd measure_sessions(const MeasuredPeer &peer, const std::vector<twamp_test_info> &sessions,
                            const ClientSettings &s, RunSummary *run, Reporter &report) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // The target holds references into `sessions` and `peer`, and the sender keeps a reference
        // to the target, so all of them must outlive run_test_session.
        const SessionTarget target{sessions[i], static_cast<uint32_t>(i), peer.server, peer.workmode, peer.protocol,
                                   peer.stamp_key, peer.control_fd};
        const SessionIdentity id{target.index, peer.address_text, sessions[i].testport, sessions[i].port,
                                 peer.workmode};
        // The histograms make a record too large for the stack of a small thread.
        auto record = std::make_unique<SessionRecord>(s.verbose);
        const SessionEnd end = run_test_session(target, id, s, record.get(), report);
        // Both calls come before the check of `end`, so an interrupted session is still reported
        // and summed.
        report.session_ended(id, *record);
        run->add(id.index, *record);
        if (end != SessionEnd::kCompleted) {
            return end;
        }
    }
    return SessionEnd::kCompleted;
}
