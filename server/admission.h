// Test-session admission (RFC 5357 section 3.5): a RequestSession gets a UDP
// test socket on the requested port or a drawn one, a record in the slot and
// an AcceptSession.
#pragma once

#include "common/twamp.h"
#include "server/client_table.h"

struct ServerState;

inline constexpr int kMaxUsedSockets = 63;  // more than this: sessions refused
inline constexpr int kBindAttempts = 100;

// Logs the request and admits it. Returns send_accept_session's result; at 0
// or below it has reported the failure and the caller releases the slot.
int receive_request_session(ServerState &state, client_info *client, RequestSession *req);

// Admits or refuses the request and sends the AcceptSession. Returns the
// send's result (48, or <= 0), or -1 with nothing sent when no test socket
// can be opened. On acceptance req->ReceiverPort holds the bound port.
int send_accept_session(ServerState &state, client_info *client, RequestSession *req);
