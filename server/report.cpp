#include "server/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// One call per line: the stream's lock keeps the lines of threads whole.
void report_peer_error(const char *address, const char *text) {
    const int saved = errno;
    fprintf(stderr, "[%s] %s: %s\n", address, text, strerror(saved));
    errno = saved;
}

void report_peer_line(const char *address, const char *text) { fprintf(stderr, "[%s] %s\n", address, text); }
