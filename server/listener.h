// The listening TCP socket of TWAMP-Control.
#pragma once

#include <cstdint>

#include "common/twamp.h"
#include "common/unique_fd.h"

struct ServerState;

// Opens, binds (wildcard address, `port`) and listens with a backlog of 10;
// makes it the state's listening socket, watched by the loop. On failure
// reports it in the perror form (a bind refused for want of the right also
// says which right) and returns an invalid descriptor.
unique_fd open_listener(ServerState &state, uint16_t port = kTwampControlPort);
