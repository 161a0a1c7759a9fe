// Whether a host names this machine: one of its interfaces' addresses (as
// getifaddrs(3) lists them in the prober's network namespace) or its host
// name, short or in full. A target file that lists every site of a mesh
// is read the same way at each site, and each prober leaves itself out.
#pragma once

#include <string>

// `host` as written in a target (an address literal or a name; names are
// not looked up).
bool is_own_host(const std::string &host);
