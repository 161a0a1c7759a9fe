/*
 * Binds a service socket to a fixed port on the wildcard address and explains a failure on stderr.
 * The socket stays open either way, so the caller still has it to close.
 */
#include "server/bind_port.h"
#include "server/journal.h"
#include "server/report.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "common/address.h"

bool bind_service_port(int fd, int family, uint16_t port, const char *error_text, const char *protocol) {
    const sockaddr_storage local = wildcard_address(family, htons(port));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), address_length(family)) == 0) {
        return true;
    }
    // Read before report_error, whose output may change errno.
    const bool not_allowed = errno == EACCES;
    report_error(error_text);
    if (not_allowed) {
        fprintf(stderr, "%s%s port %u needs the capability cap_net_bind_service (see the README)\n", error_mark(),
                protocol,
                static_cast<unsigned>(port));
    }
    return false;
}
