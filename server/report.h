// Diagnostics in the perror form with the "[%s] " address prefix. Every one
// is an error line: it carries the journal's error mark (server/journal.h).
#pragma once

// Writes "text: <error text>\n" for the current errno to standard error;
// errno is kept across the mark.
void report_error(const char *text);

// Writes "[address] " and then "text: <error text>\n" for the current errno
// to standard error; errno is kept across the prefix.
void report_peer_error(const char *address, const char *text);

// Writes "[address] text\n" to standard error.
void report_peer_line(const char *address, const char *text);

// Writes "[address] text: reason\n" to standard error: the perror form for a
// failure no system call reported, whose errno would be stale.
void report_peer_reason(const char *address, const char *text, const char *reason);

// Writes a refused socket option's "[PROBLEM] ..." line (common/socket_options.h)
// to standard error as a warning; errno is kept.
void report_problem(const char *text);
