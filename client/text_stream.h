// Where the client's result and protocol lines go: standard output, or
// standard error when standard output carries JSON Lines (--json).
#pragma once

#include <cstdio>

// The stream for every line that would otherwise go to standard output.
FILE *text_out();

// Sends those lines to standard error from now on (or back to standard output).
void set_text_to_stderr(bool to_stderr);
