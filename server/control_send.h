// Sending one TWAMP-Control message.
#pragma once

#include <sys/types.h>

#include <cstddef>

// One non-blocking send of the whole message that cannot raise SIGPIPE.
// Returns length when it all went out; a short send is a failure: -1 with
// errno EAGAIN. Otherwise the send's own result and errno.
ssize_t send_control_message(int socket, const void *message, std::size_t length);
