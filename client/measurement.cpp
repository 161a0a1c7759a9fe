/*
 * Takes a client run from the name look-up to the exit status. run_client resolves the server,
 * hands over to the STAMP or the TWAMP measurement, then reports the outcome. A TWAMP run keeps a
 * fixed order on one control connection: handshake, session requests, Start-Sessions and its
 * answer, the test sessions one after another, Stop-Sessions. The summary and the failure are
 * filled in along the way, so an early return still leaves something to report.
 */
#include "client/measurement.h"

#include <memory>
#include <vector>

#include "client/control.h"
#include "client/lookup.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "client/sessions.h"
#include "client/stamp_measurement.h"
#include "client/stop_signal.h"
#include "client/text_stream.h"
#include "common/metrics.h"
#include "common/security/test_packet_auth.h"

namespace {

int send_stop_sessions(int servfd, std::size_t sessions, ClientSecurity *security) {
    if (verbose) {
        fprintf(text_out(), "Sending Stop-Sessions for all active ports...\n");
    }
    return send_stop_session(servfd, kOK, static_cast<int>(sessions), security);
}

}  // namespace

// Returns false at the first session that did not complete and skips the rest, but only after that
// session has been printed and added.
bool measure_sessions(const MeasuredPeer &peer, const std::vector<twamp_test_info> &sessions,
                      const ClientSettings &s, RunSummary *run) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionTarget target{sessions[i], static_cast<uint32_t>(i), peer.server, peer.workmode, peer.format};
        // The histograms make a record too large for the stack of a small thread.
        auto record = std::make_unique<SessionRecord>(verbose != 0);
        const PacketExtensions *extensions = peer.format.extensions;
        // The extensions and each of their hooks are optional, so every pointer is tested before
        // use. This hook gets the test socket before the session runs on it.
        if (extensions != nullptr && extensions->session_start != nullptr) {
            extensions->session_start(sessions[i].testfd.get());
        }
        const bool completed = run_test_session(target, s, record.get());
        print_session_end(*record);
        if (verbose && extensions != nullptr && extensions->session_lines != nullptr) {
            extensions->session_lines(text_out());
        }
        // Comes before the test of completed, so that what a session cut short has measured still
        // counts in the totals.
        run->add(*record);
        if (s.json) {
            const SessionIdentity id{target.index, peer.address_text, sessions[i].testport, sessions[i].port,
                                     peer.workmode};
            // Capturing by reference is fine because emit_json calls the function before it
            // returns.
            emit_json([&] {
                nlohmann::json session = session_json(id, *record);
                if (extensions != nullptr && extensions->session_members != nullptr) {
                    extensions->session_members(&session);
                }
                return session;
            });
        }
        if (!completed) {
            return false;
        }
    }
    return true;
}

bool run_measurement(const sockaddr_storage &server, const ClientSettings &s, RunSummary *run,
                     ClientFailure *failure, const KeyEntry *key) {
    // Declared before conn, which keeps a pointer to it, so that it is destroyed after conn.
    ClientSecurity security;
    security.key = key;
    security.max_count = s.max_count;
    ControlConnection conn;
    conn.security = &security;
    if (!connect_control(server, &conn, failure)) {
        return false;
    }
    run->server_address = conn.str_serv;
    if (!control_handshake(conn.servfd.get(), s.authmode, &conn.workmode, failure, &security)) {
        return false;
    }
    // The smallest length depends on the agreed mode, so it cannot be checked before the
    // handshake.
    const std::size_t min_length = test_packet_layout(conn.workmode).min_length;
    if (s.payload_len < min_length) {
        // Modes 2 and 4 carry a 112-octet reflection header (RFC 5357 section 4.2.1).
        failure->step = FailedStep::kPacketTooShort;
        failure->min_length = static_cast<int>(min_length);
        return false;
    }
    // Set only after the length check, so a run that fails the check reports a null mode.
    run->mode_agreed = true;
    run->workmode = conn.workmode;
    learn_local_address(&conn);

    std::vector<twamp_test_info> sessions;
    if (!request_sessions(conn, s, &sessions, failure)) {
        return false;
    }
    run->sessions_accepted = static_cast<uint32_t>(sessions.size());
    if (sessions.empty()) {
        return true;
    }
    const int servfd = conn.servfd.get();
    if (verbose) {
        fprintf(text_out(), "Sending Start-Sessions for all active Sender ports...\n");
    }
    if (send_start_sessions(servfd, &security) <= 0) {
        fail(failure, FailedStep::kSendStartSessions);
        return false;
    }
    if (!await_start_ack(servfd, kStartAckWait, failure, &security)) {
        // A server that refused, or a client told to stop, still ends the
        // sessions it asked for; a silent or closed connection is just closed.
        if (failure->step == FailedStep::kStartSessionsRefused || failure->step == FailedStep::kInterrupted) {
            send_stop_sessions(servfd, sessions.size(), &security);
        }
        return false;
    }

    const MeasuredPeer peer{conn.server, conn.str_serv, conn.workmode, twamp_format()};
    const bool completed = measure_sessions(peer, sessions, s, run);
    // Sent after an interrupted measurement too. If sending fails, that failure is recorded in
    // place of the interruption.
    if (send_stop_sessions(servfd, sessions.size(), &security) <= 0) {
        fail(failure, FailedStep::kSendStopSessions);
        return false;
    }
    // The signal is tested as well because it may arrive after the last session has completed.
    if (!completed || stop_signal() != 0) {
        failure->step = FailedStep::kInterrupted;
        failure->signal = stop_signal();
        return false;
    }
    return true;
}

int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key) {
    RunSummary run;
    run.start_time = rfc3339_now();
    ClientFailure failure;
    sockaddr_storage server;
    bool completed = false;
    if (!lookup_server(s.server_name, s.socket_family, &server)) {
        fail(&failure, FailedStep::kNoSuchHost);
    } else {
        completed = s.stamp ? run_stamp_measurement(server, s, &run, &failure)
                            : run_measurement(server, s, &run, &failure, key);
    }
    print_failure(failure);
    int status = 0;
    if (!completed) {
        // Follows the shell's convention for a run ended by a signal: SIGINT, number 2, gives 130.
        status = failure.step == FailedStep::kInterrupted ? 128 + failure.signal : 1;
    }
    if (s.json) {
        emit_json([&] { return run_json(progname, s, run, failure, status); });
    }
    return status;
}
