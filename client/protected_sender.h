// The client's test packets in modes 2 and 4 (RFC 4656 section 4.1.2, RFC
// 5357 section 4.2.1): sent in the 48-octet format, reflections received in
// the 112-octet one. The sender keeps building, counting and printing with
// the unauthenticated layout; these steps move the fields across.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/security/packet_auth.h"
#include "common/security/test_session_keys.h"
#include "common/twamp.h"

// Seals and sends the `length` octets of the packet whose fields `pack`
// holds, with the server octets `serveroct` (network order) where the
// padding starts after `symmetric_offset` zero octets. T1 goes into
// pack->time as late as the mode allows: right before the send in mode 2
// (the timestamp travels in clear), right before the sealing in mode 4.
// Returns the sendto's result, -1 when sealing fails.
ssize_t send_protected_packet(int socket, TestSessionCipher &cipher, uint32_t workmode, SenderUPacket *pack,
                              uint16_t serveroct, std::size_t symmetric_offset, std::size_t length,
                              const sockaddr_storage &destination);

// Opens the `length` received octets of a reflection into the unauthenticated
// layout. Anything but kOk: not a reflection.
TestPacketCheck open_reflection(TestSessionCipher &cipher, uint32_t workmode, const void *octets, int length,
                                ReflectorUPacket *view);
