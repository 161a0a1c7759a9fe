/*
 * Builds one report line from two counts; even at their largest they fit the 96-octet buffer, so
 * nothing is cut.
 */
#include "client/reflected_octets.h"

#include <cstdio>

std::string reflected_octets_line(uint32_t differing, uint64_t matched) {
    if (differing == 0) {
        return "";
    }
    char line[96];
    snprintf(line, sizeof line, "Reflected octets differing: %u of %llu reflections\n", differing,
             static_cast<unsigned long long>(matched));
    return line;
}
