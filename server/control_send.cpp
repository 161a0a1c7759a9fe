#include "server/control_send.h"

#include <sys/socket.h>

#include <cerrno>

ssize_t send_control_message(int socket, const void *message, std::size_t length) {
    // A peer that never reads must not stall the loop, and one that has gone
    // must not kill the process.
    const ssize_t sent = send(socket, message, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 && static_cast<std::size_t>(sent) < length) {
        errno = EAGAIN;
        return -1;
    }
    return sent;
}
