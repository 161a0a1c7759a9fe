/*
 * Turns SIGTERM and SIGINT into a flag that the loop polls, and supplies the mask under which its
 * wait lets them through.
 */
#include "server/signals.h"

namespace {

volatile sig_atomic_t g_stop_requested = 0;
sigset_t g_wait_mask;
bool g_installed = false;

void on_stop_signal(int) { g_stop_requested = 1; }

}  // namespace

bool install_stop_handlers() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR and the loop looks at the flag
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before the handlers are set, so a signal arriving in between stays pending. The
    // caller's earlier mask lands in g_wait_mask, and both signals are then removed from it in
    // case they were already blocked there.
    if (sigprocmask(SIG_BLOCK, &stop_signals, &g_wait_mask) != 0) {
        return false;
    }
    sigdelset(&g_wait_mask, SIGTERM);
    sigdelset(&g_wait_mask, SIGINT);
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    g_installed = true;
    return true;
}

bool stop_requested() { return g_stop_requested != 0; }

const sigset_t *wait_signal_mask() { return g_installed ? &g_wait_mask : nullptr; }
