#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "server/privileges.h"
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
        perror("Error on binding");
        return {};
    }
    state.used_sockets += 1;
    // The right to bind port 862 is the only privilege the server needs; any
    // capability kept would let a client ask for privileged test ports.
    if (!drop_all_capabilities()) {
        perror("Error giving up capabilities");
        return {};
    }
    if (listen(listenfd.get(), kListenBacklog) != 0) {
        perror("Error on listen");
        return {};
    }
    FD_ZERO(&state.read_fds);
    state.listenfd = listenfd.get();
    watch_descriptor(state, state.listenfd);
    state.fd_max = state.listenfd;
    return listenfd;
}
