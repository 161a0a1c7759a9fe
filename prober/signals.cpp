/*
 * Routes the three signals through a descriptor that the event loop can read, and turns each one
 * read into a request.
 */
#include "prober/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

unique_fd block_and_open_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return unique_fd();
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return unique_fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

SignalRequest read_signal(int signal_fd) {
    signalfd_siginfo info;
    // With nothing pending the non-blocking read fails, which gives kNone.
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return SignalRequest::kNone;
    }
    // The set holds three signals, so anything but SIGHUP is SIGTERM or SIGINT.
    return info.ssi_signo == SIGHUP ? SignalRequest::kReload : SignalRequest::kStop;
}
