#include "client/measurement.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "client/control.h"
#include "client/sender.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "common/metrics.h"

bool run_measurement(const sockaddr_storage &server, ClientFailure *failure) {
    ControlConnection conn;
    if (!connect_control(server, &conn, failure) ||
        !control_handshake(conn.servfd.get(), settings().authmode, &conn.workmode, failure)) {
        return false;
    }
    learn_local_address(&conn);

    std::vector<twamp_test_info> sessions;
    if (!request_sessions(conn, &sessions, failure)) {
        return false;
    }
    if (sessions.empty()) {
        return true;
    }
    if (verbose) {
        printf("Sending Start-Sessions for all active Sender ports...\n");
    }
    if (send_start_sessions(conn.servfd.get()) <= 0) {
        fail(failure, FailedStep::kSendStartSessions);
        return false;
    }
    // The StartACK is not read; the pause gives the server time to start
    // listening on the test sockets.
    sleep(1);

    for (const twamp_test_info &e : sessions) {
        run_test_session(e, conn.server, conn.workmode);
    }

    if (verbose) {
        printf("Sending Stop-Sessions for all active ports...\n");
    }
    if (send_stop_session(conn.servfd.get(), kOK, static_cast<int>(sessions.size())) <= 0) {
        fail(failure, FailedStep::kSendStopSessions);
        return false;
    }
    return true;
}
