// Framing of a protected TWAMP-Control stream (modes 2, 4 and 8, RFC 4656
// sections 3.4 and 6.10): the type, hence the length, of the next message is
// in its first block, which must be decrypted first; the message is handed
// on only once it is whole and its HMAC verifies.
#pragma once

#include <cstddef>

#include "common/security/control_stream.h"
#include "server/client_table.h"
#include "server/control_framing.h"

// The message that starts at `offset` of the slot's buffer. Decrypts its
// first block in place once 16 octets are there (only once: a partial
// message keeps its opened block), then the rest when it is whole. kWhole:
// *length is its length and every octet of it is plaintext that verified;
// kRejected: an HMAC that does not verify or a broken stream.
Framing frame_protected_message(ControlReceiver &receiver, Slot *client, std::size_t offset, int *length);
