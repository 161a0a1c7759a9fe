#include "server/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "common/address.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace {

constexpr int kListenBacklog = 10;

}  // namespace

unique_fd open_listener(ServerState &state, uint16_t port) {
    unique_fd listenfd(socket(socket_family(), SOCK_STREAM, 0));
    if (!listenfd.valid()) {
        perror("Error opening socket");
        return {};
    }
    const sockaddr_storage serv_addr = wildcard_address(socket_family(), htons(port));
    if (bind(listenfd.get(), reinterpret_cast<const sockaddr *>(&serv_addr), address_length(socket_family())) != 0) {
        const bool not_allowed = errno == EACCES;
        perror("Error on binding");
        if (not_allowed) {
            fprintf(stderr, "TCP port %u needs the capability cap_net_bind_service (see the README)\n",
                    static_cast<unsigned>(port));
        }
        return {};
    }
    state.used_sockets += 1;
    if (listen(listenfd.get(), kListenBacklog) != 0) {
        perror("Error on listen");
        return {};
    }
    state.listenfd = listenfd.get();
    watch_descriptor(state, state.listenfd, {Watched::kListener});
    return listenfd;
}
