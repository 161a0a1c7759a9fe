/*
 * Turns the client's key options into usable keys: one function picks an entry from a key table
 * for the control modes, the other sets up a single HMAC key for the stamp sender. In both, a key
 * that is not called for counts as success and leaves the output without one. Each false return
 * comes after a message on standard error, so the caller has nothing to add.
 */
#include "client/client_security.h"

#include <cstdio>
#include <vector>

#include "common/security/mode_choice.h"
#include "common/security/stamp_key_file.h"

bool load_client_key(const char *progname, const ClientSettings &s, KeyTable *table, const KeyEntry **key) {
    *key = nullptr;
    // True with a null *key means that no key is needed; client_control_request accepts that null
    // and leaves the key fields alone.
    if (!modes_need_key(s.authmode)) {
        return true;
    }
    if (s.key_file == nullptr) {
        fprintf(stderr, "%s: -a %u asks for mode 2, 4 or 8, which needs a key file (--key-file)\n", progname,
                static_cast<unsigned>(s.authmode));
        return false;
    }
    const KeyFileResult result = load_key_file(s.key_file, table);
    if (!result.ok()) {
        fprintf(stderr, "%s\n", key_file_error_text(s.key_file, result).c_str());
        return false;
    }
    *key = s.key_id != nullptr ? table->find(s.key_id) : table->only();
    if (*key == nullptr) {
        if (s.key_id != nullptr) {
            fprintf(stderr, "%s: no KeyID %s in %s\n", progname, s.key_id, s.key_file);
        } else {
            fprintf(stderr, "%s: %s holds more than one key: name one with --key-id\n", progname, s.key_file);
        }
        return false;
    }
    return true;
}

bool load_stamp_sender_key(const char *progname, const char *key_file, HmacSha256 *key) {
    if (key_file == nullptr) {
        return true;
    }
    std::vector<StampKeyLine> lines;
    const StampKeyFileResult result = load_stamp_key_file(key_file, false, &lines);
    if (!result.ok()) {
        fprintf(stderr, "%s: --stamp-key-file: %s\n", progname, stamp_key_file_error_text(key_file, result).c_str());
        return false;
    }
    // Calling front() on an empty vector is undefined, so this relies on a successful load leaving
    // at least one entry and must stay below the check of result.
    if (!key->set_key(lines.front().key.span())) {
        fprintf(stderr, "%s: --stamp-key-file %s: the HMAC-SHA-256 key cannot be set up\n", progname, key_file);
        return false;
    }
    return true;
}
