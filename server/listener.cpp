#include "server/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "server/bind_port.h"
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
    if (!bind_service_port(listenfd.get(), socket_family(), port, "Error on binding", "TCP")) {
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
