#include "client/reflected_octets.h"

#include <cstdio>
#include <cstring>

#include "common/security/packet_auth.h"

bool reflected_octets_match(const void *reflection, std::size_t length, uint32_t workmode, uint16_t expected) {
    const std::size_t at = test_packet_layout(workmode).reflected_at;
    if (length < at + kOctetsToReflect) {
        return false;
    }
    return std::memcmp(static_cast<const uint8_t *>(reflection) + at, &expected, kOctetsToReflect) == 0;
}

std::string reflected_octets_line(uint32_t differing, uint64_t matched) {
    if (differing == 0) {
        return "";
    }
    char line[96];
    snprintf(line, sizeof line, "Reflected octets differing: %u of %llu reflections\n", differing,
             static_cast<unsigned long long>(matched));
    return line;
}
