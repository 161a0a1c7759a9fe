// Framing of the TWAMP-Control byte stream: each readiness appends what one
// receive brings to the connection's buffer, and every complete message is
// served in order, each in the state the previous one left.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/client_table.h"

struct ServerState;

// Length of the message that starts with `first` in `status`, or -1 when no
// message starts with that octet there (the buffer is then dropped).
int control_message_length(ClientStatus status, uint8_t first);

// One receive on the slot's control connection, then serves the buffer.
// A failed receive or the peer's close releases the slot.
void serve_control_connection(ServerState &state, client_info *client);

// Serves every complete message in the slot's buffer; the rest stays.
void serve_buffered_messages(ServerState &state, client_info *client);
