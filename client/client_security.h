// The client's key for modes 2, 4 and 8 (RFC 4656 section 3.1): the entry
// of --key-file that the control connection's Token is made with.
#pragma once

#include "client/settings.h"
#include "common/security/hmac_sha256.h"
#include "common/security/key_file.h"

// At start-up: when -a asks for mode 2, 4 or 8, loads --key-file into `table`
// and picks the --key-id entry (or the only one) into *key. False after one
// line on standard error: no key file, a file refused, no such KeyID.
bool load_client_key(const char *progname, const ClientSettings &s, KeyTable *table, const KeyEntry **key);

// At start-up: loads the --stamp-key-file key (one KEY line) into *key.
// False after one line on standard error naming the file and line; true,
// *key left unset, without a file.
bool load_stamp_sender_key(const char *progname, const char *key_file, HmacSha256 *key);
