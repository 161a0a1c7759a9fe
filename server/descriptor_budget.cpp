#include "server/descriptor_budget.h"

#include <sys/resource.h>

namespace {

constexpr long kFixedOwnDescriptors = 8;  // standard streams, epoll, listener, STAMP socket, spare
constexpr long kOwnDescriptorsPerWorker = 3;  // its STAMP socket, epoll instance and eventfd

}  // namespace

long descriptor_limit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1L << 30;
    }
    return static_cast<long>(limit.rlim_cur);
}

long own_descriptors(int workers) {
    return kFixedOwnDescriptors + (workers > 1 ? kOwnDescriptorsPerWorker * workers : 0);
}

long descriptor_budget(long limit, int workers) {
    const long left = limit - own_descriptors(workers);
    // The loop's readiness tags name at most 2^28 slots and sessions.
    constexpr long kMostTagged = (1L << 28) - 1;
    return left <= 0 ? 0 : left < kMostTagged ? left : kMostTagged;
}
