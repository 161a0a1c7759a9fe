// The stop-and-wait test sender of one test session (RFC 5357 section 4.1)
// and the matching of reflections.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "client/sessions.h"
#include "common/twamp.h"

// True when a datagram of `length` octets from `source` is the reflection of
// packet `index`: long enough to carry sender_ttl, the right sender number,
// and sent by the server's host from the session's server test port.
bool is_reflection_of(const ReflectorUPacket &reflection, int length, const sockaddr_storage &source,
                      uint32_t index, const sockaddr_storage &server, uint16_t server_port);

// The SenderUPacket of packet `index`: sequence number, error estimate, and
// the server octets at offsets 14 and 15 after `mbz_offset`. The send time is
// left zero: the sender stamps it right before the send.
void build_test_packet(SenderUPacket *pack, uint32_t index, uint16_t serveroct, uint8_t mbz_offset);

// The -v line with both clocks' error estimates; `server` is null when no
// reflection was matched.
std::string clock_error_line(uint16_t local, const uint16_t *server);

// Sends the session's test_sessions_msg packets one at a time to the
// server's address at the session's port, prints per-packet, loss, latency
// and jitter lines. Nothing here is fatal.
void run_test_session(const twamp_test_info &e, const sockaddr_storage &server, uint32_t workmode);
