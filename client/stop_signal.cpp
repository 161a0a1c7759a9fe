/*
 * Turns the first stop signal into a number that stop_signal returns. install_stop_handlers must
 * run first, as it derives the mask that stop_wait_mask hands out.
 */
#include "client/stop_signal.h"

#include <unistd.h>

namespace {

volatile sig_atomic_t stop_signal_number = 0;
sigset_t wait_mask;
bool installed = false;

void on_stop_signal(int signal_number) {
    if (stop_signal_number != 0) {
        // _exit may be called from a handler, exit may not. SIGINT, number 2, gives status 130.
        _exit(128 + signal_number);  // the second request: no clean-up wanted
    }
    stop_signal_number = signal_number;
}

}  // namespace

void install_stop_handlers() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR and looks at the flag
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    // The saved mask is the one from before the block; it may already have held these signals, and
    // a wait would then not see them.
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    installed = true;
}

int stop_signal() { return stop_signal_number; }

const sigset_t *stop_wait_mask() { return installed ? &wait_mask : nullptr; }
