#include "client/session_run.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "client/interval_report.h"
#include "client/text_report.h"
#include "client/text_stream.h"
#include "common/metrics.h"

SessionEnd run_test_session(const SessionTarget &target, const ClientSettings &s, SessionRecord *record) {
    const SessionText text(target, s);
    text.start();
    if (target.format.reflector_may_copy_numbers) {
        record->stamp_split.emplace();
    }
    if ((target.workmode & kModeReflectOctets) != 0) {
        record->reflected_octets_differing = 0;
    }
    const bool packet_objects = s.json && verbose;
    const PacketExtensions *extensions = target.format.extensions;
    SessionSender sender(target, s);
    IntervalReport intervals(s.report_every_sec, std::chrono::steady_clock::now());
    for (;;) {
        const SenderStep step = sender.step();
        for (const DiscardReason discard : step.discards) {
            record->discards.add(discard);
        }
        auto reply = step.replies.begin();
        for (const PacketOutcome &outcome : step.outcomes) {
            // The format reads a matched reply's own parts in sender order,
            // just before the outcome is reported.
            const bool matched = reply != step.replies.end() && reply->sequence == outcome.sequence &&
                                 outcome.fate == PacketFate::kReflected;
            if (matched) {
                extensions->matched(outcome.sequence, reply->octets.data(), reply->octets.size());
                ++reply;
            }
            record->apply(outcome);
            text.packet(outcome, *record);
            intervals.add(outcome);
            if (packet_objects) {
                emit_json([&] {
                    nlohmann::json packet = packet_json(target.index, outcome, target.workmode);
                    if (matched && extensions->packet_members != nullptr) {
                        extensions->packet_members(&packet);
                    }
                    return packet;
                });
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (intervals.due(now) && step.end == StepEnd::kGoOn) {
            const IntervalFigures figures = intervals.take(now);
            fputs(interval_line(figures).c_str(), text_out());
            if (s.json) {
                emit_json([&] { return interval_json(target.index, figures); });
            }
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
                            const ClientSettings &s, RunSummary *run) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionTarget target{sessions[i], static_cast<uint32_t>(i), peer.server, peer.workmode, peer.format,
                                   peer.control_fd};
        // The histograms make a record too large for the stack of a small thread.
        auto record = std::make_unique<SessionRecord>(verbose != 0);
        const PacketExtensions *extensions = peer.format.extensions;
        if (extensions != nullptr && extensions->session_start != nullptr) {
            extensions->session_start(sessions[i].testfd.get());
        }
        const SessionEnd end = run_test_session(target, s, record.get());
        SessionText(target, s).end(*record);
        if (verbose && extensions != nullptr && extensions->session_lines != nullptr) {
            extensions->session_lines(text_out());
        }
        run->add(*record);
        if (s.json) {
            const SessionIdentity id{target.index, peer.address_text, sessions[i].testport, sessions[i].port,
                                     peer.workmode};
            emit_json([&] {
                nlohmann::json session = session_json(id, *record);
                if (extensions != nullptr && extensions->session_members != nullptr) {
                    extensions->session_members(&session);
                }
                return session;
            });
        }
        if (end != SessionEnd::kCompleted) {
            return end;
        }
    }
    return SessionEnd::kCompleted;
}
