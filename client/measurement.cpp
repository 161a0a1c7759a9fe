/*
 * Takes a TWAMP run through its control connection: connect, handshake, request sessions, start
 * them, measure, stop them. Each step needs the one before, and the first that fails ends the run
 * with its reason in *failure. *run is filled in along the way, so after a failure it still tells
 * how far the run got.
 */
#include "client/measurement.h"

#include <cstdio>
#include <vector>

#include "client/control.h"
#include "client/session_run.h"
#include "client/sessions.h"
#include "client/stop_signal.h"
#include "client/text_stream.h"
#include "common/metrics.h"
#include "common/security/packet_auth.h"

namespace {

bool send_stop_sessions(ControlConnection *conn, ClientFailure *failure) {
    if (conn->verbose) {
        fprintf(text_out(), "Sending Stop-Sessions for all active ports...\n");
    }
    return stop_sessions(conn, failure);
}

}  // namespace

bool run_measurement(const sockaddr_storage &server, const ClientSettings &s, RunSummary *run,
                     ClientFailure *failure, Reporter &report, const KeyEntry *key) {
    ControlConnection conn;
    conn.control_timeout_sec = s.control_timeout_sec;
    conn.verbose = s.verbose;
    if (!connect_control(server, client_control_request(s.authmode, key, s.max_count), &conn, failure)) {
        return false;
    }
    run->server_address = conn.str_serv;
    if (!control_handshake(&conn, failure)) {
        return false;
    }
    // The smallest length depends on the mode agreed in the handshake, so it cannot be checked
    // sooner. A packet that is too short ends the run before mode_agreed is set.
    const std::size_t min_length = test_packet_layout(conn.workmode).min_length;
    if (s.payload_len < min_length) {
        // Modes 2 and 4 carry a 112-octet reflection header (RFC 5357 section 4.2.1).
        failure->step = FailedStep::kPacketTooShort;
        failure->min_length = static_cast<int>(min_length);
        return false;
    }
    run->mode_agreed = true;
    run->workmode = conn.workmode;
    learn_local_address(&conn);

    std::vector<twamp_test_info> sessions;
    const bool requested = request_sessions(&conn, s, &sessions, failure, &run->not_measured);
    // Refusals are reported before requested is tested, so they are not lost when the request as a
    // whole fails.
    for (const SessionNotMeasured &refused : run->not_measured) {
        report.session_not_measured(refused);
    }
    if (!requested) {
        return false;
    }
    run->sessions_accepted = static_cast<uint32_t>(sessions.size());
    // With no session accepted there is nothing to start or stop; this counts as a complete run
    // with sessions_accepted at 0.
    if (sessions.empty()) {
        return true;
    }
    if (s.verbose) {
        fprintf(text_out(), "Sending Start-Sessions for all active Sender ports...\n");
    }
    if (!start_sessions(&conn, failure)) {
        // The sessions were asked to start: a server that refused or did not
        // answer in time, or a client told to stop, still ends them; a
        // closed or failed connection is just closed.
        if (failure->step == FailedStep::kStartSessionsRefused || failure->step == FailedStep::kInterrupted ||
            failure->step == FailedStep::kControlTimeout) {
            // A separate record, so that an error while stopping does not replace the reason the
            // start failed.
            ClientFailure ignored;
            send_stop_sessions(&conn, &ignored);
        }
        return false;
    }

    const MeasuredPeer peer{conn.server, conn.str_serv, conn.workmode, Protocol::kTwamp, nullptr, conn.fd()};
    const SessionEnd end = measure_sessions(peer, sessions, s, run, report);
    if (end == SessionEnd::kControlClosed) {
        failure->step = FailedStep::kControlClosed;  // nothing to stop: the server has gone
        return false;
    }
    if (!send_stop_sessions(&conn, failure)) {
        return false;
    }
    // Checked after Stop-Sessions, so an interrupted run still ends its sessions at the server.
    // stop_signal() also catches a signal that came once measuring was over.
    if (end == SessionEnd::kStopped || stop_signal() != 0) {
        fail(failure, FailedStep::kInterrupted);
        return false;
    }
    return true;
}
