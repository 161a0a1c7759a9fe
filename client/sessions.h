// Test-session set-up over the control connection (RFC 5357 sections 3.5,
// 3.7): the test sockets, the requests and the table of accepted sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/control.h"
#include "client/failure.h"
#include "client/run_summary.h"
#include "client/settings.h"
#include "common/security/session_keys.h"
#include "common/sender/session_request.h"
#include "common/unique_fd.h"

struct twamp_test_info {
    unique_fd testfd;         // the UDP test socket
    uint16_t testport = 0;    // local port it is bound to, host order
    uint16_t port = 0;        // the server's test port, host order
    uint16_t serveroct = 0;   // the AcceptSession's ServerOctets, network order
    std::unique_ptr<TestSessionCipher> cipher;  // modes 2 and 4: the keys of the session's SID
};

// What the settings ask of one test session sent from `testport`.
SessionRequest session_request_for(const ClientSettings &s, uint16_t testport);

// Opens, binds and configures a UDP test socket of s.socket_family on a
// random port from port_send to port_send + 999; the port actually bound is
// read back. False with the reason in *why when no socket could be opened
// or no port bound.
bool open_test_socket(const ClientSettings &s, twamp_test_info *entry, std::string *why);

// Requests test_sessions_no sessions on the connection and appends each
// accepted one to *sessions, and each one refused or without a test socket
// to *not_measured (when given). False on a fatal failure of the connection.
bool request_sessions(ControlConnection *conn, const ClientSettings &s, std::vector<twamp_test_info> *sessions,
                      ClientFailure *failure, std::vector<SessionNotMeasured> *not_measured = nullptr);
