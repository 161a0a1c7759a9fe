// The server program: settings from the command line, then the select loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "common/timestamp.h"
#include "server/event_loop.h"
#include "server/listener.h"
#include "server/options.h"
#include "server/server_state.h"

int main(int argc, char *argv[]) {
    // Each line reaches a log file or pipe when it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    srand(static_cast<unsigned>(time(nullptr)));
    const char *progname = program_name(argc > 0 ? argv[0] : nullptr);
    if (getuid() == 0) {
        fprintf(stderr, "%s should not be run as root\n", progname);
        return 1;
    }
    if (parse_options(progname, argc, argv) != 0) {
        usage(progname);
        return 1;
    }

    auto state = std::make_unique<ServerState>();
    state->StartTime = get_timestamp();
    const unique_fd listenfd = open_listener(*state);
    if (!listenfd.valid()) {
        return 1;
    }
    while (run_pass(*state) == 0) {
    }
    return 1;  // select failed; the listening socket closes with listenfd
}
