#include "server/service_sockets.h"

#include <cstdio>

#include "server/listener.h"
#include "server/privileges.h"

bool open_service_sockets(ServerState &state, ServiceSockets *sockets) {
    sockets->control_listener = open_listener(state);
    if (!sockets->control_listener.valid()) {
        return false;
    }
    // Binding privileged ports is the only privilege the server needs; any
    // capability kept would let a client ask for privileged test ports.
    if (!drop_all_capabilities()) {
        perror("Error giving up capabilities");
        return false;
    }
    return true;
}
