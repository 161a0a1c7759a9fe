// Test-session set-up and teardown over the control connection (RFC 5357
// sections 3.5, 3.7, 3.8).
#pragma once

#include <cstdint>
#include <vector>

#include "client/control.h"
#include "client/failure.h"
#include "common/twamp.h"
#include "common/unique_fd.h"

struct twamp_test_info {
    unique_fd testfd;         // the UDP test socket
    uint16_t testport = 0;    // local port it is bound to, host order
    uint16_t port = 0;        // the server's test port, host order
    uint16_t serveroct = 0;   // the AcceptSession's ServerOctets, network order
};

// Zero octets between the test-packet header and the padding: 27 in
// symmetrical mode, 28 with DSCP-ECN as well, else 0.
uint8_t mbz_offset_for(uint32_t workmode);

// The RequestSession for one test session bound to `testport`, from the
// settings and the control connection's addresses and mode.
RequestSession build_request_session(const ControlConnection &conn, uint16_t testport);

// Opens, binds and configures a UDP test socket on a random port from
// port_send to port_send + 999; the port actually bound is read back.
// False (after its report) when no port could be bound.
bool open_test_socket(int family, int session_number, twamp_test_info *entry);

// Requests test_sessions_no sessions on the connection and appends each
// accepted one to *sessions. False on a fatal failure of the connection.
bool request_sessions(const ControlConnection &conn, std::vector<twamp_test_info> *sessions,
                      ClientFailure *failure);

// Sends a StartSessions; returns what send returned.
int send_start_sessions(int socket);

// Sends a StopSessions with `accept` and the number of sessions; returns what
// send returned.
int send_stop_session(int socket, int accept, int sessions);
