// The end of test sessions: socket closed, forward loss reported.
#pragma once

#include "server/client_table.h"

struct ServerState;

// Closes session j's test socket and prints its forward-loss line.
void end_test_session(ServerState &state, client_info *client, int j);

// Ends every open session of the slot, in index order, and returns the slot
// to kConfigured with no stop time and no sessions.
void end_all_sessions(ServerState &state, client_info *client);
