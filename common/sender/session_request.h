// One test session as the sender asks for it, and the RequestSession that
// carries the request (RFC 5357 section 3.5, RFC 6038 section 4.2).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/twamp.h"

struct SessionRequest {
    uint16_t sender_port = 0;     // local port of the test socket, host order
    uint16_t receiver_port = 0;   // the server test port asked for (0: its choice), host order
    uint16_t packet_length = 0;   // octets of each test packet, header included
    uint8_t dscp = 0;             // goes into the Type-P Descriptor
    // Reflect-octets mode only (RFC 6038 section 4.2): the octets the server
    // is to put in each reflection, and how many of the sender's padding
    // octets are to come back.
    uint16_t octets_to_be_reflected = 0;
    uint16_t pad_length_to_reflect = 0;
};

// The RequestSession for `request` under the agreed `workmode`: IPVN and the
// two addresses from the control connection's ends (`local`, `server`), the
// padding that makes packets of request.packet_length octets, the DSCP in
// the first octet of the Type-P Descriptor, a Timeout of 10 s, the current
// time as StartTime. The padding is worked out in signed 32-bit arithmetic:
// a length below the mode's shortest packet is the caller's to refuse, and
// would give a padding that wraps.
RequestSession build_request_session(const SessionRequest &request, uint32_t workmode,
                                     const sockaddr_storage &local, const sockaddr_storage &server);
