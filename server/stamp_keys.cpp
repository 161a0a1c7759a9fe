/*
 * Maps a STAMP sender's address to its HMAC key through two parallel lists, prefixes and keys,
 * matched by index. Loading fills the one global table from the key file, all or nothing: any
 * failure empties it again. copy_to makes a separate table with its own key objects.
 */
#include "server/stamp_keys.h"

#include <cstdio>

#include "common/security/stamp_key_file.h"
#include "server/journal.h"
#include "server/stamp_settings.h"

namespace {

StampKeys g_keys;

}  // namespace

const HmacSha256 *StampKeys::find(const sockaddr_storage &sender) const {
    // A match at index 2 selects keys_[2], so prefixes and keys must be added in pairs. The
    // returned pointer refers into the table and does not outlast a clear.
    const int i = prefixes_.first_match(sender);
    return i < 0 ? nullptr : &keys_[static_cast<std::size_t>(i)];
}

bool StampKeys::copy_to(StampKeys *copy) const {
    // The target is emptied first, so it must not be this same table.
    copy->clear();
    copy->prefixes_ = prefixes_;
    for (const HmacSha256 &key : keys_) {
        HmacSha256 duplicate;
        if (!key.copy_to(&duplicate)) {
            copy->clear();
            return false;
        }
        copy->keys_.push_back(std::move(duplicate));
    }
    return true;
}

const StampKeys &stamp_keys() { return g_keys; }

void reset_stamp_keys() { g_keys.clear(); }

bool load_stamp_keys(const char *progname) {
    g_keys.clear();
    const char *path = stamp_settings().key_file;
    if (path == nullptr) {
        return true;
    }
    std::vector<StampKeyLine> lines;
    StampKeyFileResult result = load_stamp_key_file(path, true, &lines);
    for (StampKeyLine &line : lines) {
        // Skips every line when the file itself failed to load, and stops at the line after a bad
        // prefix, keeping the first error for the report below.
        if (!result.ok()) {
            break;
        }
        AllowPrefix prefix;
        HmacSha256 key;
        if (const char *why = parse_allow_prefix(line.prefix.c_str(), &prefix); why != nullptr) {
            result.error = StampKeyFileError::kBadPrefix;
            result.prefix_reason = why;
            result.line = line.line;
        } else if (!key.set_key(line.key.span())) {
            fprintf(stderr, "%s%s: --stamp-key-file %s, line %d: the HMAC-SHA-256 key cannot be set up\n", error_mark(), progname,
                    path, line.line);
            g_keys.clear();
            return false;
        } else {
            g_keys.add(prefix, std::move(key));
        }
    }
    if (!result.ok()) {
        fprintf(stderr, "%s%s: --stamp-key-file: %s\n", error_mark(), progname, stamp_key_file_error_text(path, result).c_str());
        g_keys.clear();
        return false;
    }
    return true;
}
