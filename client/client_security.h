// The client's state of modes 2, 4 and 8: its key, the cap on the greeting's
// Count, the control session keys it put in the Token and both directions of
// the protected control stream (RFC 4656 sections 3.1 to 3.4). Without a
// protected mode the stream passes every octet through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/failure.h"
#include "client/settings.h"
#include "common/security/control_stream.h"
#include "common/security/hmac_sha256.h"
#include "common/security/key_file.h"
#include "common/security/token.h"

struct ClientSecurity {
    const KeyEntry *key = nullptr;
    uint32_t max_count = kDefaultMaxCount;
    SessionKeys keys;
    ControlChannel chan;
};

// At start-up: when -a asks for mode 2, 4 or 8, loads --key-file into `table`
// and picks the --key-id entry (or the only one) into *key. False after one
// line on standard error: no key file, a file refused, no such KeyID.
bool load_client_key(const char *progname, const ClientSettings &s, KeyTable *table, const KeyEntry **key);

// At start-up: loads the --stamp-key-file key (one KEY line) into *key.
// False after one line on standard error naming the file and line; true,
// *key left unset, without a file.
bool load_stamp_sender_key(const char *progname, const char *key_file, HmacSha256 *key);

// Seals a message before it is sent (a null `security`: mode 1, unchanged).
bool seal_message(ClientSecurity *security, void *message, std::size_t length);
// Opens a whole received message; false when its HMAC does not verify (the
// failure is recorded as kBadControlHmac).
bool open_message(ClientSecurity *security, void *message, std::size_t length, ClientFailure *failure);
