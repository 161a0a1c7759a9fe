#include "server/report.h"

#include <cerrno>
#include <cstdio>

void report_peer_error(const char *address, const char *text) {
    const int saved = errno;
    fprintf(stderr, "[%s] ", address);
    errno = saved;
    perror(text);
}

void report_peer_line(const char *address, const char *text) { fprintf(stderr, "[%s] %s\n", address, text); }

void report_peer_reason(const char *address, const char *text, const char *reason) {
    fprintf(stderr, "[%s] %s: %s\n", address, text, reason);
}
