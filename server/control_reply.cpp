/*
 * Seals the reply in place, overwriting the caller's record, and sends nothing when sealing fails
 * or is refused.
 */
#include "server/control_reply.h"

#include <span>

#include "server/control_send.h"

ssize_t send_reply(Slot &slot, void *message, std::size_t length) {
    ControlSender &sender = slot.security.chan.send;
    if (sender.seal(std::span<uint8_t>(static_cast<uint8_t *>(message), length)) != ControlCheck::kOk) {
        return -1;
    }
    return send_control_message(slot.socket.get(), message, length);
}
