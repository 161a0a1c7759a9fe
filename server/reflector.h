// The TWAMP-Test session reflector (RFC 5357 section 4.2) for unauthenticated
// packets, with the forward-loss counts of each session.
#pragma once

#include <cstdint>

#include "server/client_table.h"

struct ServerState;

// Counts one sender sequence number into the session's forward-loss counters,
// comparing it with snd_nb as a serial number (RFC 1982): a newer one counts
// the gap as lost, a duplicate changes nothing, a late one takes one back from
// the lost count. Returns true for the session's first counted packet.
bool count_forward_packet(active_session *session, uint32_t sender_seq);

// Receives one datagram on session `session_index` of the slot and reflects it
// to the control peer's address at the session's SenderPort. Datagrams from any
// other host are dropped unanswered. Returns the receive's result when it
// failed or the datagram was short, 0 for a dropped datagram, else the result
// of the sendto.
int receive_test_message(ServerState &state, client_info *client, int session_index);
