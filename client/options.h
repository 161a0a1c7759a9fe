// The client's command line: the short options and their -h text, the long
// options beside them (getopt_long), and the --help text, all from one table.
#pragma once

#include <cstdio>

// Writes the short help text to standard error (-h, a refused command line).
void usage(const char *progname);

// Writes the full help (every option with its default, the JSON fields) to
// `out`.
void print_help(FILE *out, const char *progname);

enum class EarlyRequest { kNone, kHelp, kVersion };

// Whether the command line asks for --help or --version (the first one
// given wins). These are answered before anything else: they open nothing.
// Prints nothing, whatever else the command line holds.
EarlyRequest early_request(int argc, char **argv);

// Resets the settings to their defaults and reads argv into them. Returns 0
// when the options are valid and a server name was given, 1 when the caller
// must print the help text and stop. It never looks the server name up.
// Long options may be abbreviated to any unambiguous prefix (glibc).
int parse_options(int argc, char **argv);
