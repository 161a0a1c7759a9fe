// The keys of authenticated STAMP (--stamp-key-file): one HMAC-SHA-256 key
// per sender prefix; the first prefix of the file that holds a sender gives
// its key. Loaded once at start-up, read-only afterwards; no key is printed.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "common/security/hmac_sha256.h"
#include "server/allow_list.h"

class StampKeys {
public:
    // The key for `sender`, or nullptr when no prefix holds it.
    const HmacSha256 *find(const sockaddr_storage &sender) const;
    bool empty() const { return keys_.empty(); }
    void add(const AllowPrefix &prefix, HmacSha256 key) {
        prefixes_.add(prefix);
        keys_.push_back(std::move(key));
    }
    void clear() { *this = StampKeys{}; }
    // Makes *copy hold the same prefixes and keys, each key an object of its
    // own (a key object serves one thread). False when a key cannot be copied.
    bool copy_to(StampKeys *copy) const;

private:
    AllowList prefixes_;
    std::vector<HmacSha256> keys_;  // keys_[i] belongs to the i-th prefix
};

// The keys as loaded (empty without --stamp-key-file).
const StampKeys &stamp_keys();

// At start-up: loads the --stamp-key-file of the STAMP settings, if any.
// False after one line on standard error naming the file and the line.
bool load_stamp_keys(const char *progname);

// Back to no keys, so start-up can run again in one process.
void reset_stamp_keys();
