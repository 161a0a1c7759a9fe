// Start-up's privileged part: every socket that needs a privilege is bound
// here, and right after the last bind every capability is given up. A new
// privileged socket is bound in open_service_sockets, before the drop.
#pragma once

#include <memory>
#include <optional>

#include "common/unique_fd.h"
#include "server/stamp_reflector.h"
#include "server/worker_pool.h"

struct ServerState;

struct ServiceSockets {
    unique_fd control_listener;            // TCP 862, TWAMP-Control; none with --stamp-only
    std::optional<StampReflector> stamp;  // with --stamp: UDP 862 or --stamp-port
    // With --workers N > 1: the reflecting threads, given the STAMP sockets
    // (one per thread, an SO_REUSEPORT group); started only after the drop.
    std::unique_ptr<WorkerPool> workers;
};

// Binds the service sockets into `state`, then drops all capabilities.
// Returns false after reporting a failure (the server then exits with 1).
bool open_service_sockets(ServerState &state, ServiceSockets *sockets);
