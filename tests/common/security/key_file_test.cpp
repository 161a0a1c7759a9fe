/*
 * Tests how a key file becomes a table of KeyIDs and passphrases, first from text in memory and
 * then from files on disk. Parsing reports an error code with a line number, and the tests turn
 * that into a message to check that it names the place without repeating the secret. The file
 * tests work in a temporary directory and add the checks made before parsing: that the path opens,
 * is a regular file and has permissions for its owner alone.
 */
#include "common/security/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Passes the length explicitly, so a zero octet inside the text reaches the parser instead of
// ending it.
KeyFileResult parse(const std::string &text, KeyTable *table) {
    return parse_key_text(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), table);
}

// Dereferences the entry, so the KeyID looked up must be in the table.
std::string passphrase_of(const KeyEntry *entry) {
    return {reinterpret_cast<const char *>(entry->passphrase.span().data()), entry->passphrase.size()};
}

TEST(KeyFile, AcceptedTexts) {
    KeyTable table;
    // One text for many rules: comments and blank lines are skipped, a CR before the newline is
    // dropped, a run of spaces and tabs separates the KeyID, trailing blanks are cut but inner
    // double spaces stay. The last entry has an 80-octet KeyID and no final newline.
    ASSERT_TRUE(parse("# comment\n\nclient-1 twamp-test-secret\r\n"
                      "k\xc3\xa9y-2 \t pass with  spaces \t\n"
                      "#client-3 not a key\n   \n" +
                          std::string(80, 'i') + " p",
                      &table)
                    .ok());
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(passphrase_of(table.find("client-1")), "twamp-test-secret");
    EXPECT_EQ(passphrase_of(table.find("k\xc3\xa9y-2")), "pass with  spaces");
    EXPECT_EQ(passphrase_of(table.find(std::string(80, 'i'))), "p");
    EXPECT_EQ(table.find("client-3"), nullptr);
    // only() gives an entry just when the table holds exactly one; here there are three.
    EXPECT_EQ(table.only(), nullptr);

    // Reuses the filled table: parsing replaces the old entries, or only() would still return
    // null.
    ASSERT_TRUE(parse("solo secret\n", &table).ok());
    ASSERT_NE(table.only(), nullptr);
    EXPECT_EQ(table.only()->key_id, "solo");
}

TEST(KeyFile, RefusedTextsNameTheLineNotTheSecret) {
    struct Row {
        std::string text;
        KeyFileError error;
        int line;
    };
    const Row rows[] = {
        {"", KeyFileError::kNoEntries, 0},
        {"# only comments\n\n", KeyFileError::kNoEntries, 0},
        {"a s3cret\n lead s3cret\n", KeyFileError::kLeadingSpace, 2},
        {std::string(81, 'i') + " s3cret\n", KeyFileError::kKeyIdTooLong, 1},
        {"\n\nbad\xff s3cret\n", KeyFileError::kKeyIdNotUtf8, 3},
        {"bad\xc0\xaf s3cret\n", KeyFileError::kKeyIdNotUtf8, 1},  // overlong '/'
        {"lonely\n", KeyFileError::kNoPassphrase, 1},
        {"lonely \t \n", KeyFileError::kNoPassphrase, 1},
        {"a s3c\tret\n", KeyFileError::kBadPassphrase, 1},
        {"a s3cr\xc3\xa9t\n", KeyFileError::kBadPassphrase, 1},
        {"a s3c\rret\n", KeyFileError::kBadPassphrase, 1},
        {std::string("a s3c\0ret\n", 10), KeyFileError::kBadPassphrase, 1},
        {"a s3cret\nb x\na s3cret2\n", KeyFileError::kDuplicateKeyId, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        KeyTable table;
        const KeyFileResult result = parse(row.text, &table);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.line, row.line);
        // Good lines before the bad one are not kept, so a refused text leaves no partial table.
        EXPECT_EQ(table.size(), 0u);
        const std::string text = key_file_error_text("keys.txt", result);
        // The s3cret passphrases in the rows begin with s3c, so finding this prefix reveals even a
        // partly quoted secret.
        EXPECT_EQ(text.find("s3c"), std::string::npos) << text;
        EXPECT_NE(text.find("keys.txt"), std::string::npos);
        if (row.line > 0) {
            EXPECT_NE(text.find("line " + std::to_string(row.line)), std::string::npos) << text;
        }
    }
}

TEST(KeyFile, WireKeyIdLookUp) {
    KeyTable table;
    ASSERT_TRUE(parse("client-1 s\n", &table).ok());
    uint8_t field[kMaxKeyIdLength];
    ASSERT_TRUE(key_id_to_wire("client-1", field));
    EXPECT_NE(table.find_wire(field), nullptr);
    // The KeyID takes octets 0 to 7 and the rest is zero padding. A nonzero octet at 40 must
    // prevent the match, so the lookup cannot stop at the first zero.
    field[40] = 1;  // after the zero padding
    EXPECT_EQ(table.find_wire(field), nullptr);
    EXPECT_FALSE(key_id_to_wire(std::string(81, 'k'), field));
}

class KeyFilePermissions : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "key-file-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so dir_ can only be set
        // after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &text, mode_t mode) {
        const std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the text is on file before
        // chmod, which may remove write permission. The explicit chmod also makes the mode
        // independent of the umask.
        std::ofstream(path) << text;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(KeyFilePermissions, OwnerOnlyFilesAreAccepted) {
    struct Row {
        mode_t mode;
        bool other_owner;
        KeyFileError error;
    };
    // Any read or write bit for group or others is refused, whoever owns the file; the owner's
    // identity alone does not matter.
    const Row rows[] = {
        {0600, false, KeyFileError::kNone},        {0400, false, KeyFileError::kNone},
        {0400, true, KeyFileError::kNone},         {0600, true, KeyFileError::kNone},
        {0640, false, KeyFileError::kPermissions}, {0604, false, KeyFileError::kPermissions},
        {0620, false, KeyFileError::kPermissions}, {0602, false, KeyFileError::kPermissions},
        {0644, true, KeyFileError::kPermissions},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << row.mode << " other owner " << row.other_owner);
        const std::string path = write("keys", "client-1 s3cret\n", row.mode);
        // Changing the owner needs root. For other users the row runs with their own file and
        // expects the same result.
        if (row.other_owner && getuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        KeyTable table;
        const KeyFileResult result = load_key_file(path.c_str(), &table);
        EXPECT_EQ(result.error, row.error) << key_file_error_text(path.c_str(), result);
        EXPECT_EQ(table.size(), row.error == KeyFileError::kNone ? 1u : 0u);
        // Removed before the next row, because an unprivileged user could not reopen a 0400 file
        // for writing.
        std::filesystem::remove(path);
    }
}

TEST_F(KeyFilePermissions, MissingDirectoryAndBadLine) {
    KeyTable table;
    EXPECT_EQ(load_key_file((dir_ / "absent").c_str(), &table).error, KeyFileError::kOpen);
    // A directory exists and can be opened, so it gets its own error instead of kOpen.
    EXPECT_EQ(load_key_file(dir_.c_str(), &table).error, KeyFileError::kNotRegular);
    // The first line is valid, which shows that the parser's line number, 2, passes through
    // load_key_file into the message.
    const std::string path = write("bad", "ok s3cret\nbroken\n", 0600);
    const KeyFileResult result = load_key_file(path.c_str(), &table);
    EXPECT_EQ(result.error, KeyFileError::kNoPassphrase);
    EXPECT_EQ(key_file_error_text(path.c_str(), result), "Key file " + path + ", line 2: no passphrase after the KeyID");
}

}  // namespace
