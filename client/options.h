// The client's command line.
#pragma once

// Writes the help text to standard error.
void usage(const char *progname);

// Resets the settings to their defaults and reads argv into them. Returns 0
// when the options are valid and a server name was given, 1 when the caller
// must print the help text and stop. It never looks the server name up.
int parse_options(int argc, char **argv);
