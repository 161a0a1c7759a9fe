/*
 * Frames one protected control message in steps that a later call can resume, with the receiver
 * remembering whether the first block is open.
 */
#include "server/protected_framing.h"

#include <span>

Framing frame_protected_message(ControlReceiver &receiver, Slot *client, std::size_t offset, int *length) {
    // The first test keeps the unsigned subtraction from wrapping when offset lies past buffered.
    if (offset >= client->buffered || client->buffered - offset < kAesBlock) {
        return Framing::kPartial;
    }
    uint8_t *message = client->buffer + offset;
    // After kPartial the block is already plaintext; opening it again would garble message[0].
    if (!receiver.first_block_open() &&
        receiver.open_first_block(std::span<uint8_t, kAesBlock>(message, kAesBlock)) != ControlCheck::kOk) {
        return Framing::kRejected;
    }
    const int needed = control_message_length(client->status, message[0]);
    if (needed < 0) {
        return Framing::kUnknown;
    }
    if (client->buffered - offset < static_cast<std::size_t>(needed)) {
        return Framing::kPartial;
    }
    if (receiver.open_rest(std::span<uint8_t>(message, static_cast<std::size_t>(needed))) != ControlCheck::kOk) {
        return Framing::kRejected;
    }
    *length = needed;
    return Framing::kWhole;
}
