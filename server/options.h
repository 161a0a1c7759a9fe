// The server's command line: the short options with their fixed usage text,
// and the long options, all documented in one table that --help is written
// from.
#pragma once

#include <cstdio>

// The part of argv[0] after its last '/', or all of it ("" for none).
const char *program_name(const char *argv0);

// Writes the usage text to standard error.
void usage(const char *progname);

enum class InformationRequest { kNone, kHelp, kVersion };

// Whether the command line asks for --help or --version (the first of them
// counts). It reads the options without applying any and prints nothing, so
// main can answer before anything else is looked at.
InformationRequest information_request(int argc, char *argv[]);

// The help, with the defaults, written from the option table.
void print_help(const char *progname, FILE *out);

// "<program> <version>".
void print_version(const char *progname, FILE *out);

// Parses the command line into the settings, starting from the defaults.
// Returns 0 when it is accepted, 1 when it is refused (the caller prints the
// usage text and exits with status 1). A refused value is named on one line
// with the option and the range ("-o -5 refused: 0 to 65535"); so are words
// that are neither an option nor an option's value.
int parse_options(const char *progname, int argc, char *argv[]);
