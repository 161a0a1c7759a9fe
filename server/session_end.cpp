/*
 * Ends a client's test sessions: closes the socket, lowers the used-socket count and prints the
 * forward loss. Ending all of them also returns the slot to kConfigured.
 */
#include "server/session_end.h"

#include <cstdio>

#include "common/metrics.h"
#include "server/server_state.h"

void end_test_session(ServerState &state, client_info *client, int j) {
    active_session &session = client->sessions[j];
    close_descriptor(state, session.socket);
    state.used_sockets -= 1;
    // With -1 the entry fails the test in end_all_sessions, so it is not closed or counted down
    // twice.
    session.socket = -1;
    fprintf(stderr, "Session: %u, FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", static_cast<unsigned>(j),
            session.fw_lst_msg, session.fw_msg, loss_ratio(session.fw_lst_msg, session.fw_msg));
}

void end_all_sessions(ServerState &state, client_info *client) {
    for (int j = 0; j < client->sess_no && j < kMaxSessionsPerClient; j++) {
        if (client->sessions[j].socket > 0) {
            end_test_session(state, client, j);
        }
    }
    // The reset follows the loop, which needs sess_no as its bound.
    client->shutdown_time = {};
    client->sess_no = 0;
    client->status = kConfigured;
    client->idle_since = state.clock();  // SERVWAIT counts from leaving the testing state
}
