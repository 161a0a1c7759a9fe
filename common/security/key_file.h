// The key file shared by both programs: one `KEYID PASSPHRASE` entry per
// line (RFC 4656 section 3.1 and RFC 5357 section 3.1 fix only the KeyID to
// passphrase mapping, so the syntax is this system's). Empty lines and lines
// starting with '#' are ignored. Errors carry a line number and a reason,
// never any part of a passphrase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/security/secret.h"

inline constexpr std::size_t kMaxKeyIdLength = 80;           // RFC 4656 section 3.1
inline constexpr std::size_t kMaxKeyFileLength = 1 << 20;    // refused beyond this

struct KeyEntry {
    std::string key_id;
    SecretBuffer passphrase;
};

class KeyTable {
public:
    // The entry for `key_id`, or nullptr.
    const KeyEntry *find(std::string_view key_id) const;
    // The entry named by the zero-padded 80-octet KeyID field of a
    // SetUpResponse (RFC 4656 section 3.1); nullptr when none, or when a
    // non-zero octet follows the padding.
    const KeyEntry *find_wire(std::span<const uint8_t, kMaxKeyIdLength> field) const;
    // The only entry, or nullptr when the table holds more or fewer than one.
    const KeyEntry *only() const { return entries_.size() == 1 ? &entries_.front() : nullptr; }
    std::size_t size() const { return entries_.size(); }
    void add(KeyEntry entry) { entries_.push_back(std::move(entry)); }
    void clear() { entries_.clear(); }

private:
    std::vector<KeyEntry> entries_;
};

enum class KeyFileError {
    kNone,
    kOpen,             // open or fstat failed (`saved_errno`)
    kNotRegular,
    kPermissions,      // group or others may read or write it
    kRead,             // read failed (`saved_errno`)
    kTooLarge,
    kNoEntries,
    kLeadingSpace,     // a line starts with white space
    kKeyIdTooLong,
    kKeyIdNotUtf8,
    kNoPassphrase,
    kBadPassphrase,    // a character outside printable ASCII
    kDuplicateKeyId,
};

struct KeyFileResult {
    KeyFileError error = KeyFileError::kNone;
    int line = 0;        // 1-based line of a syntax error, 0 otherwise
    int saved_errno = 0;
    bool ok() const { return error == KeyFileError::kNone; }
};

// White space within a key file's line.
inline bool key_file_white(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits the next field off the front of *rest, which then starts after the
// white space that follows the field.
std::span<const uint8_t> next_key_field(std::span<const uint8_t> *rest);

// Calls visit(line, number) for each line of a key file's text that is neither
// empty nor a comment ('#'), without its trailing white space, numbered from
// 1. A visit that returns false ends the walk, which then returns false.
template <typename Visit>
bool for_each_key_line(std::span<const uint8_t> text, Visit &&visit) {
    std::size_t start = 0;
    int line_number = 0;
    while (start < text.size()) {
        ++line_number;
        const auto newline = std::find(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), '\n');
        const std::size_t end = static_cast<std::size_t>(newline - text.begin());
        std::size_t trimmed = end;
        while (trimmed > start && key_file_white(text[trimmed - 1])) {
            --trimmed;
        }
        const std::span<const uint8_t> line = text.subspan(start, trimmed - start);
        start = end + 1;
        if (!line.empty() && line.front() != '#' && !visit(line, line_number)) {
            return false;
        }
    }
    return true;
}

// Parses the text of a key file into `table` (cleared first; left empty on error).
KeyFileResult parse_key_text(std::span<const uint8_t> text, KeyTable *table);

// Opens, checks and reads a file of secrets at `path` into *text (its first
// *length octets), refusing what load_key_file refuses before the parse.
KeyFileResult load_secret_text(const char *path, SecretBuffer *text, std::size_t *length);

// Opens, checks and parses the key file at `path`. Refused: not a regular
// file, any group or other permission bit, longer than kMaxKeyFileLength, a
// bad line. The owner is not checked: a read-only copy owned by another user
// (mode 0400 or 0600) is fine when it can be read.
KeyFileResult load_key_file(const char *path, KeyTable *table);

// One line for standard error naming the file, the line and the reason.
std::string key_file_error_text(const char *path, const KeyFileResult &result);

// "Key file PATH[, line N]: REASON" (no line part when `line` is 0): how every
// key file's error line starts.
std::string key_file_error_start(const char *path, int line, const char *reason);

// The zero-padded 80-octet wire form of a KeyID; false when it is too long.
bool key_id_to_wire(std::string_view key_id, std::span<uint8_t, kMaxKeyIdLength> field);
