// The server program: settings from the command line, the service sockets,
// then the loop until it fails or a stop is asked for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "common/timestamp.h"
#include "server/event_loop.h"
#include "server/io_engine.h"
#include "server/journal.h"
#include "server/key_settings.h"
#include "server/options.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/service_sockets.h"
#include "server/signals.h"
#include "server/slot.h"
#include "server/stamp_keys.h"
#include "server/stamp_reflector.h"
#include "server/uring_engine.h"
#include "server/worker_pool.h"

int main(int argc, char *argv[]) {
    // Each line reaches a log file or pipe when it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    detect_journal_stream();
    const char *progname = program_name(argc > 0 ? argv[0] : nullptr);
    // Answered before anything else: they open nothing.
    switch (information_request(argc, argv)) {
    case InformationRequest::kHelp:
        print_help(progname, stdout);
        return 0;
    case InformationRequest::kVersion:
        print_version(progname, stdout);
        return 0;
    case InformationRequest::kNone:
        break;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    if (getuid() == 0) {
        fprintf(stderr, "%s%s should not be run as root\n", error_mark(), progname);
        return 1;
    }
    if (parse_options(progname, argc, argv) != 0) {
        usage(progname);
        return 1;
    }
    if (!load_server_keys(progname) || !load_stamp_keys(progname)) {
        return 1;
    }

    IoEngine engine = IoEngine::kEpoll;
    if (!choose_io_engine(progname, &engine)) {
        return 1;
    }

    auto state = std::make_unique<ServerState>();
    state->StartTime = get_timestamp();
    // The main loop's ring, before any socket is watched.
    std::unique_ptr<UringEngine> ring;
    if (engine == IoEngine::kIoUring) {
        ring = std::make_unique<UringEngine>(ring_keys());
        if (!ring->init(state->loop_fd.get())) {
            report_error("Error setting up io_uring");
            return 1;
        }
        state->ring = ring.get();
    }
    ServiceSockets sockets;
    if (!open_service_sockets(*state, &sockets)) {
        return 1;
    }
    // Once the server is up: a start that fails says only why.
    fputs(io_engine_line(engine), stderr);
    if (!install_stop_handlers()) {
        report_error("Error installing the stop signal handlers");
        return 1;
    }
    // The threads come after the capabilities are given up (they are per
    // thread) and after the stop signals are blocked (the threads inherit
    // the mask, so only the main loop's wait takes them).
    if (sockets.workers != nullptr && !sockets.workers->start()) {
        perror("Error starting the worker threads");
        return 1;
    }
    while (!stop_requested()) {
        if (run_pass(*state) != 0) {
            return 1;  // the wait failed; the listening socket closes with its owner
        }
    }
    // A clean stop: open sessions report their forward loss as on a release
    // (a worker gives each back with its counters first).
    release_all(*state);
    if (sockets.workers != nullptr) {
        sockets.workers->stop();
        sockets.workers->stamp_stop();
    } else if (state->stamp != nullptr) {
        stamp_stop(state->stamp->book);
    }
    return 0;
}
