#include "client/stop_signal.h"

#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_signal_number = 0;

void on_stop_signal(int signal_number) {
    if (stop_signal_number != 0) {
        _exit(128 + signal_number);  // the second request: no clean-up wanted
    }
    stop_signal_number = signal_number;
}

}  // namespace

void install_stop_handlers() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits return EINTR and look at the flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() { return stop_signal_number; }
