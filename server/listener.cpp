#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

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
    int result;
    if (socket_family() == AF_INET6) {
        sockaddr_in6 serv_addr6;
        std::memset(&serv_addr6, 0, sizeof serv_addr6);
        serv_addr6.sin6_family = AF_INET6;
        serv_addr6.sin6_addr = in6addr_any;
        serv_addr6.sin6_port = htons(port);
        result = bind(listenfd.get(), reinterpret_cast<sockaddr *>(&serv_addr6), sizeof serv_addr6);
    } else {
        sockaddr_in serv_addr;
        std::memset(&serv_addr, 0, sizeof serv_addr);
        serv_addr.sin_family = AF_INET;
        serv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        serv_addr.sin_port = htons(port);
        result = bind(listenfd.get(), reinterpret_cast<sockaddr *>(&serv_addr), sizeof serv_addr);
    }
    if (result != 0) {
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
