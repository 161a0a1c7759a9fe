/*
 * Cuts a slot's buffer into messages whose length follows from the slot's status and, once
 * connected, the first octet. The caller steps the offset past each whole message and drops all
 * served octets once at the end.
 */
#include "server/control_framing.h"

#include <cstring>

#include "common/twamp.h"

int control_message_length(ClientStatus status, uint8_t first) {
    switch (status) {
    // No first octet is refused here: it is not looked at until the set-up is over.
    case kConnected:
        return static_cast<int>(sizeof(SetUpResponse));
    case kConfigured:
    case kTesting:
        if (first == kRequestTWSession) {
            return static_cast<int>(sizeof(RequestSession));
        }
        if (first == kStartSessions) {
            return static_cast<int>(sizeof(StartSessions));
        }
        if (first == kStopSessions) {
            return static_cast<int>(sizeof(StopSessions));
        }
        return -1;
    case kOffline:
        break;
    }
    return -1;
}

Framing frame_message(const Slot &client, std::size_t offset, int *length) {
    // Also keeps the read of the first octet below within the received octets.
    if (offset >= client.buffered) {
        return Framing::kPartial;
    }
    const int needed = control_message_length(client.status, client.buffer[offset]);
    if (needed < 0) {
        return Framing::kUnknown;
    }
    if (client.buffered - offset < static_cast<std::size_t>(needed)) {
        return Framing::kPartial;
    }
    *length = needed;
    return Framing::kWhole;
}

void drop_served_octets(Slot *client, std::size_t served) {
    // The ranges may overlap, hence memmove; served must not exceed buffered, or the unsigned
    // difference wraps.
    std::memmove(client->buffer, client->buffer + served, client->buffered - served);
    client->buffered -= served;
}
