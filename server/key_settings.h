// The server's settings of modes 2, 4 and 8: the key file and the PBKDF2
// iteration count its greetings offer (RFC 4656 section 3.1). Written while
// the command line is parsed and at start-up, read-only afterwards.
#pragma once

#include <cstdint>

#include "common/security/key_file.h"

// The Count of every greeting that offers a security mode.
uint32_t greeting_count();
// The --key-file argument, or nullptr.
const char *key_file_path();
// The entries of the key file (empty without one).
const KeyTable &server_keys();

// Writers, used by parse_options only.
void set_greeting_count(uint32_t count);
void set_key_file_path(const char *path);
// Back to the defaults: Count 1024, no key file, no keys.
void reset_key_settings();

// At start-up, after the command line: refuses (false, one line on standard
// error) an -a that offers mode 2, 4 or 8 without a key file, and a key file
// that cannot be read or parsed; otherwise loads the keys.
bool load_server_keys(const char *progname);
