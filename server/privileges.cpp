#include "server/privileges.h"

#include <sys/capability.h>

#include <cerrno>

bool drop_all_capabilities() {
    // The bounding set first, while CAP_SETPCAP may still be held; without it
    // the kernel refuses (EPERM), which is harmless for an unprivileged user.
    const cap_value_t last = cap_max_bits();
    for (cap_value_t cap = 0; cap < last; cap++) {
        cap_drop_bound(cap);
    }
    cap_reset_ambient();

    cap_t none = cap_init();
    if (none == nullptr) {
        return false;
    }
    cap_clear(none);
    const int result = cap_set_proc(none);
    const int saved = errno;
    cap_free(none);
    errno = saved;
    return result == 0;
}
