#include "client/session_run.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "client/interval_report.h"
#include "client/text_report.h"
#include "client/text_stream.h"
#include "common/metrics.h"

SessionEnd run_test_session(const SessionTarget &target, const ClientSettings &s, SessionRecord *record,
                            StampSessionTlvs *stamp) {
    const SessionText text(target, s);
    text.start();
    // A stateless STAMP reflector may copy the sender's numbers: the FW/SW
    // split then follows StampDirectionSplit.
    if (target.protocol == Protocol::kStamp) {
        record->stamp_split.emplace();
    }
    if ((target.workmode & kModeReflectOctets) != 0) {
        record->reflected_octets_differing = 0;
    }
    const bool packet_objects = s.json && verbose;
    SessionSender sender(target, s);
    IntervalReport intervals(s.report_every_sec, std::chrono::steady_clock::now());
    for (;;) {
        const SenderStep step = sender.step();
        for (const DiscardReason discard : step.discards) {
            record->discards.add(discard);
        }
        auto reply = step.replies.begin();
        for (const PacketOutcome &outcome : step.outcomes) {
            // A matched reply's own parts are taken in sender order, just
            // before the outcome is reported.
            const bool matched = stamp != nullptr && reply != step.replies.end() &&
                                 reply->sequence == outcome.sequence && outcome.fate == PacketFate::kReflected;
            if (matched) {
                stamp->reply_matched(*reply);
                ++reply;
            }
            record->apply(outcome);
            text.packet(outcome, *record);
            intervals.add(outcome);
            if (packet_objects) {
                emit_json([&] {
                    nlohmann::json packet = packet_json(target.index, outcome, target.workmode);
                    if (matched) {
                        stamp->packet_members(&packet);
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
        const SessionTarget target{sessions[i], static_cast<uint32_t>(i), peer.server, peer.workmode, peer.protocol,
                                   peer.stamp_key, peer.control_fd};
        // The histograms make a record too large for the stack of a small thread.
        auto record = std::make_unique<SessionRecord>(verbose != 0);
        std::optional<StampSessionTlvs> stamp;
        if (peer.protocol == Protocol::kStamp) {
            stamp.emplace(s.stamp_ext);
        }
        const SessionEnd end = run_test_session(target, s, record.get(), stamp ? &*stamp : nullptr);
        SessionText(target, s).end(*record);
        if (verbose && stamp) {
            stamp->session_lines(text_out());
        }
        run->add(*record);
        if (s.json) {
            const SessionIdentity id{target.index, peer.address_text, sessions[i].testport, sessions[i].port,
                                     peer.workmode};
            emit_json([&] {
                nlohmann::json session = session_json(id, *record);
                if (stamp) {
                    stamp->session_members(&session);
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
