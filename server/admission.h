// Test-session admission (RFC 5357 section 3.5): a RequestSession gets a UDP
// test socket on the requested port or a drawn one, a record in the slot and
// an AcceptSession.
#pragma once

#include "common/twamp.h"
#include "server/client_table.h"

struct ServerState;

inline constexpr int kBindAttempts = 100;

// Logs the request, admits or refuses it and sends the AcceptSession. False
// when the connection cannot go on (no test socket could be opened, the
// session's keys could not be made, or the reply could not be sent): the
// failure has been reported and the caller releases the slot. On acceptance
// req->ReceiverPort holds the bound port.
bool receive_request_session(ServerState &state, Slot *client, RequestSession *req);
