/*
 * One process-wide switch, read at each call, picks the stream.
 */
#include "client/text_stream.h"

namespace {

bool text_to_stderr = false;

}  // namespace

FILE *text_out() { return text_to_stderr ? stderr : stdout; }

void set_text_to_stderr(bool to_stderr) { text_to_stderr = to_stderr; }
