#include "server/journal.h"
#include "server/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "common/socket_options.h"
#include "server/bind_port.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace {

constexpr int kListenBacklog = 10;

}  // namespace

unique_fd open_listener(ServerState &state, uint16_t port) {
    unique_fd listenfd(socket(socket_family(), SOCK_STREAM, 0));
    if (!listenfd.valid()) {
        report_error("Error opening socket");
        return {};
    }
    // Connections the server closed itself wait in TIME_WAIT on this port for
    // a minute; without SO_REUSEADDR a restarted server could not bind it.
    // (Never SO_REUSEPORT: a second server must not share the port.)
    if (!set_int_option(listenfd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
        report_problem("[PROBLEM] Cannot set SO_REUSEADDR on the listening socket.");
    }
    if (!bind_service_port(listenfd.get(), socket_family(), port, "TCP", "TWAMP-Control")) {
        return {};
    }
    state.used_sockets += 1;
    if (listen(listenfd.get(), kListenBacklog) != 0) {
        report_error("Error on listen");
        return {};
    }
    state.listenfd = listenfd.get();
    watch_descriptor(state, state.listenfd, {Watched::kListener});
    return listenfd;
}
