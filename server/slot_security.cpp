/*
 * Finds a connection's security state by its slot index and sends its replies through that state's
 * sealing sender. The message is sealed in the caller's buffer, and if sealing fails nothing is
 * sent.
 */
#include "server/slot_security.h"

#include <span>

#include "server/control_send.h"
#include "server/server_state.h"

SlotSecurity &slot_security(ServerState &state, const client_info *client) {
    return state.security[client - state.clients];
}

ssize_t send_reply(ServerState &state, const client_info *client, void *message, std::size_t length) {
    ControlSender &sender = slot_security(state, client).chan.send;
    if (sender.seal(std::span<uint8_t>(static_cast<uint8_t *>(message), length)) != ControlCheck::kOk) {
        return -1;
    }
    return send_control_message(client->socket, message, length);
}
