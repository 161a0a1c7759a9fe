/*
 * Binds a descriptor to the wildcard address and reports a failed bind, leaving the descriptor
 * open for its owner either way.
 */
#include "server/bind_port.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/address.h"
#include "server/journal.h"
#include "server/report.h"

bool bind_service_port(int fd, int family, uint16_t port, const char *protocol, const char *service) {
    const sockaddr_storage local = wildcard_address(family, htons(port));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), address_length(family)) == 0) {
        return true;
    }
    // Formatting the address and building the text may change errno, so bind's value is kept and
    // put back for report_error, which is not passed it.
    const int saved = errno;
    char address[kAddressTextLength];
    address_text(local, address);
    const std::string text = std::string("Error on binding ") + protocol + " [" + address + "]:" +
                             std::to_string(port) + " (" + service + ")";
    errno = saved;
    report_error(text.c_str());
    // Tests the saved value, since report_error may itself have changed errno.
    if (saved == EACCES) {
        fprintf(stderr, "%s%s port %u needs the capability cap_net_bind_service (see the README)\n", error_mark(),
                protocol, static_cast<unsigned>(port));
    }
    return false;
}
