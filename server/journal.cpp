/*
 * Compares the device and inode pair found in an environment variable with those of standard error
 * and keeps the outcome in one flag, which decides the prefix that both mark functions return.
 */
#include "server/journal.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

bool g_marks = false;

}  // namespace

bool names_stream(const char *journal_stream, int fd) {
    if (journal_stream == nullptr) {
        return false;
    }
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int consumed = 0;
    // The %n is not part of sscanf's result, so 2 means both numbers were read; `consumed` then
    // rejects trailing text, as in "8:12x".
    if (sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
        journal_stream[consumed] != '\0') {
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return false;
    }
    return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

void detect_journal_stream() { g_marks = names_stream(getenv("JOURNAL_STREAM"), 2); }

void set_journal_marks(bool on) { g_marks = on; }

const char *error_mark() { return g_marks ? "<3>" : ""; }

const char *warning_mark() { return g_marks ? "<4>" : ""; }
