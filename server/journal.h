// Priorities for the journal. Under systemd standard error is often the
// journal's stream, where every line lands at priority 6 unless it begins
// with a syslog prefix. When JOURNAL_STREAM names standard error (its
// "DEVICE:INODE", sd-daemon(3)), error lines begin "<3>" and warnings "<4>";
// elsewhere nothing is added.
#pragma once

// True when `journal_stream` (the variable's value, or null) names the device
// and inode of descriptor `fd`.
bool names_stream(const char *journal_stream, int fd);

// Reads JOURNAL_STREAM once at start and turns the marks on when it names
// standard error. (Tests turn them on and off with set_journal_marks.)
void detect_journal_stream();
void set_journal_marks(bool on);

// "<3>" / "<4>" while the marks are on, else "".
const char *error_mark();
const char *warning_mark();
