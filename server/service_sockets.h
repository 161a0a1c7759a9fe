// Start-up's privileged part: every socket that needs a privilege is bound
// here, and right after the last bind every capability is given up. A new
// privileged socket is bound in open_service_sockets, before the drop.
#pragma once

#include <optional>

#include "common/unique_fd.h"
#include "server/stamp_reflector.h"

struct ServerState;

struct ServiceSockets {
    unique_fd control_listener;            // TCP 862, TWAMP-Control
    std::optional<StampReflector> stamp;  // with --stamp: UDP 862 or --stamp-port
};

// Binds the service sockets into `state`, then drops all capabilities.
// Returns false after reporting a failure (the server then exits with 1).
bool open_service_sockets(ServerState &state, ServiceSockets *sockets);
