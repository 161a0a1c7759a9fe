// The server's side of the TWAMP-Control handshake (RFC 5357 section 3.1):
// greeting, set-up response, server start, StartSessions and StopSessions.
// Each step returns what is to become of the connection; the dispatch of the
// connection's messages is the one place that releases a slot.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/twamp.h"
#include "common/unique_fd.h"
#include "server/client_table.h"

struct ServerState;

// What a control step leaves for the connection.
enum class Verdict {
    kGoOn,     // the connection goes on
    kRelease,  // the step has reported why: the slot is to be released
};

// A ServerGreeting offering `modes`: random Challenge and Salt octets (0-15),
// Count 1024.
ServerGreeting make_greeting(uint32_t modes);

// Puts a new connection into the first free slot and greets it; with no free
// slot it gets a greeting offering no mode and is closed. Returns the slot
// index or -1.
int take_connection(ServerState &state, unique_fd fd, const sockaddr_storage &peer);

// One receive on the slot's control connection, then serves every whole
// message in its buffer, each in the state the previous one left. A failed
// receive, the peer's close or a step's kRelease releases the slot.
void serve_control_connection(ServerState &state, Slot *client);
