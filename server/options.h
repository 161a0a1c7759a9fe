// The server's command line.
#pragma once

// The part of argv[0] after its last '/', or all of it ("" for none).
const char *program_name(const char *argv0);

// Writes the usage text to standard error.
void usage(const char *progname);

// Parses the command line into the settings, starting from the defaults.
// Returns 0 when it is accepted, 1 when it is refused (the caller prints the
// usage text and exits with status 1).
int parse_options(const char *progname, int argc, char *argv[]);
