/*
 * Turns the text of a key file into a list of binary keys, each with its line number and, if asked
 * for, a prefix. Loading reads the text into a secret buffer, the text parser walks its lines, and
 * each line is split into fields before its key is decoded from hexadecimal. The first bad line
 * ends the walk and empties the list, so a caller gets all the entries or none.
 */
#include "common/security/stamp_key_file.h"

#include <algorithm>

namespace {

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Checks run before anything is stored, so on an error `key` keeps its old content. The length
// limits count octets, not digits: 32 digits make 16 octets.
StampKeyFileError parse_key(std::span<const uint8_t> hex, SecretBuffer *key) {
    if (hex.size() % 2 != 0) {
        return StampKeyFileError::kOddLength;
    }
    if (!std::all_of(hex.begin(), hex.end(), [](uint8_t c) { return hex_digit(c) >= 0; })) {
        return StampKeyFileError::kNotHex;
    }
    const std::size_t octets = hex.size() / 2;
    if (octets < kStampKeyMinLength || octets > kStampKeyMaxLength) {
        return StampKeyFileError::kKeyLength;
    }
    *key = SecretBuffer(octets);
    for (std::size_t i = 0; i < octets; ++i) {
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163. No -1 can reach the
        // shift, as all digits were checked above.
        key->span()[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    }
    return StampKeyFileError::kNone;
}

// `line` must not be empty, because front() reads its first octet.
StampKeyFileError parse_line(std::span<const uint8_t> line, bool with_prefix, StampKeyLine *entry) {
    if (key_file_white(line.front())) {
        return StampKeyFileError::kLeadingSpace;
    }
    std::span<const uint8_t> rest = line;
    if (with_prefix) {
        // The prefix is kept as plain text and its form is not checked here. A line with a single
        // field has it taken as the prefix and fails with kMissingField.
        const std::span<const uint8_t> prefix = next_key_field(&rest);
        entry->prefix.assign(reinterpret_cast<const char *>(prefix.data()), prefix.size());
    }
    const std::span<const uint8_t> key = next_key_field(&rest);
    if (key.empty()) {
        return StampKeyFileError::kMissingField;
    }
    if (!rest.empty()) {
        return StampKeyFileError::kExtraField;
    }
    return parse_key(key, &entry->key);
}

const char *reason(StampKeyFileError error) {
    switch (error) {
    case StampKeyFileError::kNone:
        return "no error";
    case StampKeyFileError::kFile:
        return "cannot be read";
    case StampKeyFileError::kNoEntries:
        return "holds no key";
    case StampKeyFileError::kLeadingSpace:
        return "starts with white space";
    case StampKeyFileError::kMissingField:
        return "no key on the line";
    case StampKeyFileError::kExtraField:
        return "more fields than the line takes";
    case StampKeyFileError::kOddLength:
        return "the key has an odd number of hexadecimal digits";
    case StampKeyFileError::kNotHex:
        return "the key is not hexadecimal (digits 0-9 and a-f or A-F only)";
    case StampKeyFileError::kKeyLength:
        return "the key is not 16 to 64 octets long (32 recommended)";
    case StampKeyFileError::kBadPrefix:
        return "bad prefix";
    case StampKeyFileError::kMoreThanOneKey:
        return "more than one key line";
    }
    return "invalid";
}

}  // namespace

StampKeyFileResult parse_stamp_key_text(std::span<const uint8_t> text, bool with_prefix,
                                        std::vector<StampKeyLine> *lines) {
    lines->clear();
    StampKeyFileResult result;
    const bool whole = for_each_key_line(text, [&](std::span<const uint8_t> line, int line_number) {
        // Set before any check, so that an error carries the line it was found on.
        result.line = line_number;
        // Without prefixes nothing could tell two keys apart, so a second key line is an error
        // even if it is well formed.
        if (!with_prefix && !lines->empty()) {
            result.error = StampKeyFileError::kMoreThanOneKey;
            return false;
        }
        StampKeyLine entry;
        entry.line = line_number;
        result.error = parse_line(line, with_prefix, &entry);
        if (!result.ok()) {
            return false;
        }
        // Moved because the entry's SecretBuffer cannot be copied.
        lines->push_back(std::move(entry));
        return true;
    });
    if (!whole) {
        lines->clear();
        return result;
    }
    // Drops the number of the last line read, which would otherwise stay in a successful result or
    // in kNoEntries.
    result = StampKeyFileResult{};
    if (lines->empty()) {
        result.error = StampKeyFileError::kNoEntries;
    }
    return result;
}

StampKeyFileResult load_stamp_key_file(const char *path, bool with_prefix, std::vector<StampKeyLine> *lines) {
    lines->clear();
    SecretBuffer text;
    std::size_t length = 0;
    StampKeyFileResult result;
    result.file = load_secret_text(path, &text, &length);
    if (!result.file.ok()) {
        result.error = StampKeyFileError::kFile;
        return result;
    }
    // Only the first `length` octets are text. The parsed keys have their own buffers, so they
    // outlast `text`, which is wiped on return.
    return parse_stamp_key_text(text.span().first(length), with_prefix, lines);
}

std::string stamp_key_file_error_text(const char *path, const StampKeyFileResult &result) {
    if (result.error == StampKeyFileError::kFile) {
        return key_file_error_text(path, result.file);
    }
    std::string text = key_file_error_start(path, result.line, reason(result.error));
    if (result.error == StampKeyFileError::kBadPrefix && result.prefix_reason != nullptr) {
        text += ": ";
        text += result.prefix_reason;
    }
    return text;
}
