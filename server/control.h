// The server's side of the TWAMP-Control handshake (RFC 5357 section 3.1):
// greeting, set-up response, server start, StartSessions and StopSessions.
// A step that fails reports it and, where said, releases the slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/twamp.h"
#include "common/unique_fd.h"
#include "server/client_table.h"

struct ServerState;

// A ServerGreeting offering `modes`: random Challenge and Salt octets (0-15),
// Count 1024.
ServerGreeting make_greeting(uint32_t modes);

// Sends the greeting with Modes = client->mode & mode_mask. Releases the slot
// when the send fails or authmode offers no security mode. Returns the send's
// result (64, or negative).
int send_greeting(ServerState &state, uint16_t mode_mask, client_info *client);

// Handles a whole SetUpResponse, or with `length` <= 0 (octets null) the
// failed receive or close that ended its wait. Returns length when a usable
// mode was chosen, 0 when none was (slot kept, to be refused), or the length
// <= 0 after releasing the slot.
int receive_greet_response(ServerState &state, client_info *client, const uint8_t *octets, int length);

// Sends ServerStart: Accept kOK with StartTime, or kAspectNotSupported when
// StartTime is zero (then the slot is released). Releases it when the send
// fails. Returns the send's result.
int send_start_serv(ServerState &state, client_info *client, TWAMPTimestamp StartTime);

// Sends StartACK. Returns the send's result; the caller releases on failure.
int send_start_ack(ServerState &state, client_info *client);

// StartSessions: StartACK, then the sessions' sockets are watched and the slot
// is kTesting. Returns send_start_ack's result.
int receive_start_sessions(ServerState &state, client_info *client);

// StopSessions: records the stop time. Returns 0.
int receive_stop_sessions(ServerState &state, client_info *client);

// Puts a new connection into the first free slot and greets it; with no free
// slot it gets a greeting offering no mode and is closed. Returns the slot
// index or -1.
int take_connection(ServerState &state, unique_fd fd, const sockaddr_storage &peer);

// One receive on the slot's control connection, then serves every whole
// message in its buffer, each in the state the previous one left. A failed
// receive or the peer's close releases the slot.
void serve_control_connection(ServerState &state, client_info *client);
