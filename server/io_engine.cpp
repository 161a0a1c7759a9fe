#include "server/io_engine.h"

#include <liburing.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/journal.h"

namespace {

IoEngine g_engine = IoEngine::kAuto;
IoEngine g_in_use = IoEngine::kEpoll;

// Sets up and tears down a small ring: the one way to learn whether this
// process may use io_uring. The error number of the failure, else 0.
int ring_setup_error() {
    io_uring ring;
    const int result = io_uring_queue_init(2, &ring, 0);
    if (result < 0) {
        return -result;
    }
    io_uring_queue_exit(&ring);
    return 0;
}

}  // namespace

IoEngine io_engine_setting() { return g_engine; }

bool parse_io_engine(const char *text, IoEngine *engine) {
    if (std::strcmp(text, "auto") == 0) {
        *engine = IoEngine::kAuto;
    } else if (std::strcmp(text, "epoll") == 0) {
        *engine = IoEngine::kEpoll;
    } else if (std::strcmp(text, "io_uring") == 0) {
        *engine = IoEngine::kIoUring;
    } else {
        return false;
    }
    return true;
}

void set_io_engine(IoEngine engine) { g_engine = engine; }

void reset_io_engine_setting() { g_engine = IoEngine::kAuto; }

bool choose_io_engine(const char *progname, IoEngine *chosen) {
    const int error = g_engine == IoEngine::kEpoll ? EPERM : ring_setup_error();
    // auto: any refusal (EPERM, ENOSYS, or a ring the memory limits do not
    // allow) leaves the epoll engine.
    if (error == 0 || g_engine != IoEngine::kIoUring) {
        g_in_use = error == 0 ? IoEngine::kIoUring : IoEngine::kEpoll;
        *chosen = g_in_use;
        return true;
    }
    fprintf(stderr, "%s%s: --io-engine %s: io_uring cannot be set up: %s\n", error_mark(), progname,
            g_engine == IoEngine::kAuto ? "auto" : "io_uring", strerror(error));
    return false;
}

IoEngine io_engine_in_use() { return g_in_use; }

const char *io_engine_line(IoEngine chosen) {
    return chosen == IoEngine::kIoUring ? "Test packets through io_uring\n" : "Test packets through epoll\n";
}
