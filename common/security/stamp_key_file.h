// The key files of authenticated STAMP (RFC 8762 section 4.4 leaves key
// distribution out of scope, so the syntax is this system's): the reflector's
// lines are `PREFIX KEY`, the sender's file holds one `KEY` line; KEY is the
// HMAC-SHA-256 key in hexadecimal (32 octets recommended, RFC 4868 section
// 2.1.1). Empty lines and lines starting with '#' are ignored. The file rules
// are the TWAMP key file's (owner-only permissions, size bound); errors name
// the line and the reason, never any part of a key.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/security/key_file.h"
#include "common/security/secret.h"

inline constexpr std::size_t kStampKeyMinLength = 16;
inline constexpr std::size_t kStampKeyMaxLength = 64;  // one SHA-256 block: longer keys are hashed (RFC 2104)

enum class StampKeyFileError {
    kNone,
    kFile,           // the file itself: `file` says why
    kNoEntries,
    kLeadingSpace,
    kMissingField,   // a reflector line without its key, or a sender line empty
    kExtraField,     // more fields than the line takes
    kOddLength,      // the key has an odd number of digits
    kNotHex,         // an even number of characters, not all of them hexadecimal digits
    kKeyLength,      // fewer than 16 or more than 64 octets
    kBadPrefix,      // the prefix parser refused it: `prefix_reason` says why
    kMoreThanOneKey, // a sender's file with more than one key line
};

struct StampKeyFileResult {
    StampKeyFileError error = StampKeyFileError::kNone;
    KeyFileResult file;               // for kFile
    const char *prefix_reason = nullptr;  // for kBadPrefix
    int line = 0;
    bool ok() const { return error == StampKeyFileError::kNone; }
};

struct StampKeyLine {
    std::string prefix;  // empty in a sender's file
    SecretBuffer key;
    int line = 0;
};

// Parses the text of a key file: `with_prefix` for the reflector's lines,
// else the sender's one line. `lines` is cleared first and left empty on error.
StampKeyFileResult parse_stamp_key_text(std::span<const uint8_t> text, bool with_prefix,
                                        std::vector<StampKeyLine> *lines);

// Reads (as load_secret_text) and parses the key file at `path`.
StampKeyFileResult load_stamp_key_file(const char *path, bool with_prefix, std::vector<StampKeyLine> *lines);

// "Key file PATH[, line N]: REASON" for standard error.
std::string stamp_key_file_error_text(const char *path, const StampKeyFileResult &result);
