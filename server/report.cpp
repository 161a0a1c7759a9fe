/*
 * Writes one-line diagnostics to standard error, each starting with the mark for its severity. The
 * errno-based reports and report_problem put errno back afterwards, so the caller can still act on
 * it.
 */
#include "server/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/journal.h"

void report_error(const char *text) {
    // Copied first, because error_mark() or fprintf may change errno before strerror gets to it.
    const int saved = errno;
    fprintf(stderr, "%s%s: %s\n", error_mark(), text, strerror(saved));
    errno = saved;
}

// One call per line: the stream's lock keeps the lines of threads whole.
void report_peer_error(const char *address, const char *text) {
    const int saved = errno;
    fprintf(stderr, "%s[%s] %s: %s\n", error_mark(), address, text, strerror(saved));
    errno = saved;
}

void report_peer_line(const char *address, const char *text) {
    fprintf(stderr, "%s[%s] %s\n", error_mark(), address, text);
}

void report_problem(const char *text) {
    const int saved = errno;
    fprintf(stderr, "%s%s\n", warning_mark(), text);
    errno = saved;
}

void report_peer_reason(const char *address, const char *text, const char *reason) {
    fprintf(stderr, "%s[%s] %s: %s\n", error_mark(), address, text, reason);
}
