/*
 * Turns a file of secrets into a KeyTable and looks entries up by name or by wire field.
 * load_key_file reads the checked file into a SecretBuffer, then parse_key_text walks its lines
 * and parse_entry splits and tests each one before it is added. The first bad line ends the walk
 * and empties the table, so a caller gets all the entries or none. Errors travel as a
 * KeyFileResult and become text only in key_file_error_text.
 */
#include "common/security/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace {

// Well-formed UTF-8 without control characters or white space (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_key_id(std::span<const uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            if (c <= 0x20 || c == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        std::size_t extra = 0;
        // These bounds apply to the second octet only, where overlong forms, surrogates and values
        // that are too large show; later octets may be anything from 0x80 to 0xBF.
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF cannot start a
        // character, so they all end in the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 9F BF would spell U+07FF, which fits in two octets, so E0 needs at least A0. ED
            // A0 80 would be the surrogate U+D800, so ED stops at 9F.
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 90 80 80 is U+10000, the first value that needs four octets, and F4 8F BF BF is
            // U+10FFFF, the last one allowed.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // Catches a sequence cut off by the end: for E2 82 alone, 2 octets remain and extra is 2,
        // so s[i + 2] would lie outside.
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const uint8_t lo = k == 1 ? low : 0x80;
            const uint8_t hi = k == 1 ? high : 0xBF;
            if (s[i + k] < lo || s[i + k] > hi) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// One non-comment, non-empty line (trailing white space already removed).
KeyFileError parse_entry(std::span<const uint8_t> line, KeyTable *table, KeyEntry *entry) {
    // The line must not be empty here; for_each_key_line skips empty lines before it calls the
    // visitor.
    if (key_file_white(line.front())) {
        return KeyFileError::kLeadingSpace;
    }
    std::span<const uint8_t> pass = line;
    // Only the first run of white space separates the fields, so "ab  c d" gives the KeyID "ab"
    // and the passphrase "c d".
    const std::span<const uint8_t> id = next_key_field(&pass);
    if (id.size() > kMaxKeyIdLength) {
        return KeyFileError::kKeyIdTooLong;
    }
    if (!valid_key_id(id)) {
        return KeyFileError::kKeyIdNotUtf8;
    }
    if (pass.empty()) {
        return KeyFileError::kNoPassphrase;
    }
    // RFC 5357 section 3.1: NVT ASCII without CR or LF; control characters
    // are refused outright.
    if (!std::all_of(pass.begin(), pass.end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7E; })) {
        // A tab may separate the two fields but is refused inside the passphrase, where a space is
        // allowed.
        return KeyFileError::kBadPassphrase;
    }
    entry->key_id.assign(reinterpret_cast<const char *>(id.data()), id.size());
    // The table holds just the lines before this one, so the later of two equal KeyIDs is the one
    // reported.
    if (table->find(entry->key_id) != nullptr) {
        return KeyFileError::kDuplicateKeyId;
    }
    entry->passphrase = SecretBuffer(pass);
    return KeyFileError::kNone;
}

const char *reason(KeyFileError error) {
    switch (error) {
    case KeyFileError::kNone:
        return "no error";
    case KeyFileError::kOpen:
        return "cannot be opened";
    case KeyFileError::kNotRegular:
        return "is not a regular file";
    case KeyFileError::kPermissions:
        return "can be read or written by group or others (allow the owner only, e.g. mode 0600)";
    case KeyFileError::kRead:
        return "cannot be read";
    case KeyFileError::kTooLarge:
        return "is too large";
    case KeyFileError::kNoEntries:
        return "holds no key";
    case KeyFileError::kLeadingSpace:
        return "starts with white space";
    case KeyFileError::kKeyIdTooLong:
        return "KeyID longer than 80 octets";
    case KeyFileError::kKeyIdNotUtf8:
        return "KeyID is not UTF-8 without white space or control characters";
    case KeyFileError::kNoPassphrase:
        return "no passphrase after the KeyID";
    case KeyFileError::kBadPassphrase:
        return "passphrase holds a character that is not printable ASCII";
    case KeyFileError::kDuplicateKeyId:
        return "KeyID given twice";
    }
    return "invalid";
}

}  // namespace

const KeyEntry *KeyTable::find(std::string_view key_id) const {
    for (const KeyEntry &entry : entries_) {
        if (entry.key_id == key_id) {
            // The pointer leads into the vector, so a later add or clear makes it invalid.
            return &entry;
        }
    }
    return nullptr;
}

const KeyEntry *KeyTable::find_wire(std::span<const uint8_t, kMaxKeyIdLength> field) const {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    // Refuses "ab", a zero and then "c" instead of reading it as "ab". A KeyID of the full 80
    // octets has no zero; end is then the field's end and this test passes on an empty range.
    if (!std::all_of(end, field.end(), [](uint8_t c) { return c == 0; })) {
        return nullptr;
    }
    return find(std::string_view(reinterpret_cast<const char *>(field.data()),
                                 static_cast<std::size_t>(end - field.begin())));
}

KeyFileResult parse_key_text(std::span<const uint8_t> text, KeyTable *table) {
    table->clear();
    KeyFileResult result;
    for_each_key_line(text, [&](std::span<const uint8_t> line, int line_number) {
        KeyEntry entry;
        const KeyFileError error = parse_entry(line, table, &entry);
        if (error != KeyFileError::kNone) {
            // Entries from earlier lines go too, so a bad file never leaves a partly filled table.
            table->clear();
            result = {error, line_number, 0};
            return false;
        }
        table->add(std::move(entry));
        return true;
    });
    // Must come before the size test: after a bad line the table is empty as well, and kNoEntries
    // would hide the real error and its line.
    if (!result.ok()) {
        return result;
    }
    if (table->size() == 0) {
        result.error = KeyFileError::kNoEntries;
    }
    return result;
}

KeyFileResult load_secret_text(const char *path, SecretBuffer *text, std::size_t *length) {
    *length = 0;
    // The checks below use the open descriptor, not the path, so they describe the very file that
    // is read even if the path is replaced meanwhile.
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return {KeyFileError::kOpen, 0, errno};
    }
    if (!S_ISREG(st.st_mode)) {
        return {KeyFileError::kNotRegular, 0, 0};
    }
    // Any single bit is enough to refuse: 0640 and 0610 fail, while 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {KeyFileError::kPermissions, 0, 0};
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileLength) {
        return {KeyFileError::kTooLarge, 0, 0};
    }
    // One octet more than the limit shows a file that grew after fstat.
    *text = SecretBuffer(kMaxKeyFileLength + 1);
    for (;;) {
        // The size asked for is never 0, because a full buffer has already returned kTooLarge; a
        // result of 0 therefore means the end of the file. A file of exactly kMaxKeyFileLength
        // octets passes: the last read asks for one octet and gets none.
        const ssize_t n = read(fd.get(), text->span().data() + *length, text->size() - *length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {KeyFileError::kRead, 0, errno};
        }
        if (n == 0) {
            break;
        }
        *length += static_cast<std::size_t>(n);
        if (*length > kMaxKeyFileLength) {
            return {KeyFileError::kTooLarge, 0, 0};
        }
    }
    return {};
}

KeyFileResult load_key_file(const char *path, KeyTable *table) {
    table->clear();
    SecretBuffer text;
    std::size_t length = 0;
    const KeyFileResult read = load_secret_text(path, &text, &length);
    if (!read.ok()) {
        return read;
    }
    // The buffer is larger than the file, so only the octets actually read may reach the parser.
    return parse_key_text(text.span().first(length), table);
}

std::span<const uint8_t> next_key_field(std::span<const uint8_t> *rest) {
    // Without white space the field is all of *rest, which then becomes empty; this is how
    // parse_entry notices a missing passphrase.
    const auto end = std::find_if(rest->begin(), rest->end(), key_file_white);
    const std::span<const uint8_t> field(rest->begin(), end);
    *rest = std::span<const uint8_t>(std::find_if_not(end, rest->end(), key_file_white), rest->end());
    return field;
}

std::string key_file_error_start(const char *path, int line, const char *reason) {
    std::string text = "Key file ";
    text += path;
    if (line > 0) {
        text += ", line " + std::to_string(line);
    }
    text += ": ";
    text += reason;
    return text;
}

std::string key_file_error_text(const char *path, const KeyFileResult &result) {
    std::string text = key_file_error_start(path, result.line, reason(result.error));
    // Only failed system calls set saved_errno, so syntax errors end with the plain reason.
    if (result.saved_errno != 0) {
        text += ": ";
        text += std::strerror(result.saved_errno);
    }
    return text;
}

bool key_id_to_wire(std::string_view key_id, std::span<uint8_t, kMaxKeyIdLength> field) {
    // Cleared before the length test, so a KeyID that is too long leaves zeros, not old octets.
    // One of exactly 80 octets fits without a closing zero, and find_wire accepts that form.
    std::fill(field.begin(), field.end(), uint8_t{0});
    if (key_id.size() > kMaxKeyIdLength) {
        return false;
    }
    std::memcpy(field.data(), key_id.data(), key_id.size());
    return true;
}
