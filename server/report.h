// Diagnostics in the perror form with the "[%s] " address prefix.
#pragma once

// Writes "[address] " and then "text: <error text>\n" for the current errno
// to standard error; errno is kept across the prefix.
void report_peer_error(const char *address, const char *text);

// Writes "[address] text\n" to standard error.
void report_peer_line(const char *address, const char *text);

// Writes "[address] text: reason\n" to standard error: the perror form for a
// failure no system call reported, whose errno would be stale.
void report_peer_reason(const char *address, const char *text, const char *reason);
