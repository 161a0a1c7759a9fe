// A reply on a slot's control connection, sealed for its stream.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "server/client_table.h"

// Seals a reply (HMAC, then encryption, in a protected stream) and sends it
// with one non-blocking send. Returns the send's result, -1 when sealing fails.
ssize_t send_reply(Slot &slot, void *message, std::size_t length);

template <typename Record>
ssize_t send_reply(Slot &slot, Record *record) {
    return send_reply(slot, record, sizeof *record);
}
