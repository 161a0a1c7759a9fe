// The prober's descriptor limit: each continuous target holds a test socket
// and, for TWAMP, a control connection, so 1000 targets need more than the
// usual soft limit of 1024.
#pragma once

#include <sys/resource.h>

// Raises the soft RLIMIT_NOFILE to the hard one. Returns the soft limit in
// force afterwards (the old one, errno kept, when raising failed).
rlim_t raise_descriptor_limit();
