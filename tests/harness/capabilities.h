// File capabilities for the tests that bind a privileged port as the
// unprivileged user, and the check that a running program kept none.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace harness {

// Gives `binary` the file capability cap_net_bind_service, effective
// (VFS_CAP_REVISION_2), as an installed copy has it. False with errno set.
inline bool grant_bind_capability(const std::string &binary) {
    const uint32_t cap_data[5] = {0x02000000u | 1u, 1u << 10, 0, 0, 0};  // revision 2, effective; NET_BIND_SERVICE
    return setxattr(binary.c_str(), "security.capability", cap_data, sizeof cap_data, 0) == 0;
}

// Expects every capability set of process `pid` (inheritable, permitted,
// effective, ambient) to be empty.
inline void expect_no_capabilities(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int checked = 0;
    while (std::getline(status, line)) {
        for (const char *set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
            if (line.rfind(set, 0) == 0) {
                EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 7)), "0000000000000000") << line;
                checked++;
            }
        }
    }
    EXPECT_EQ(checked, 4);
}

}  // namespace harness
