// Reassembly of the TWAMP-Control byte stream into whole messages: what each
// readiness brings is appended to the connection's buffer, and the buffer is
// read as a sequence of whole messages, each framed by the state the previous
// one left.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/client_table.h"

// Length of the message that starts with `first` in `status`, or -1 when no
// message starts with that octet there.
int control_message_length(ClientStatus status, uint8_t first);

enum class Framing {
    kWhole,    // a whole message starts at the offset
    kPartial,  // the rest of it has not arrived yet
    kUnknown,  // no message starts with that octet: the rest is to be dropped
    kRejected, // protected stream only: the message's HMAC does not verify
};

// The message that starts at `offset` of the slot's buffer; for a whole one
// *length is its length.
Framing frame_message(const Slot &client, std::size_t offset, int *length);

// Drops the first `served` octets of the slot's buffer; the rest moves up.
void drop_served_octets(Slot *client, std::size_t served);
