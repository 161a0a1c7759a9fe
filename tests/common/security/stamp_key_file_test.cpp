/*
 * Feeds key texts and one real file to the STAMP key file parser and loader, and checks the
 * entries, the error codes and the wording of the error text. Texts in memory go through parse(),
 * which hands their octets to parse_stamp_key_text(); the last test goes through
 * load_stamp_key_file(), since permissions exist only on a real file. Every refusal is also
 * expected to leave the caller's vector empty.
 */
#include "common/security/stamp_key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const std::string kHex32 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

StampKeyFileResult parse(const std::string &text, bool with_prefix, std::vector<StampKeyLine> *lines) {
    return parse_stamp_key_text(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), with_prefix,
                                lines);
}

TEST(StampKeyFile, ReflectorLinesInOrder) {
    std::vector<StampKeyLine> lines;
    ASSERT_TRUE(parse("# senders\n\n10.0.0.0/8 " + kHex32 + "\r\n2001:db8::/32\t" + std::string(32, 'A') + " \n",
                      true, &lines)
                    .ok());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].prefix, "10.0.0.0/8");
    EXPECT_EQ(lines[0].line, 3);
    ASSERT_EQ(lines[0].key.size(), 32u);
    EXPECT_EQ(lines[0].key.span()[0], 0x01);
    EXPECT_EQ(lines[0].key.span()[31], 0x20);
    EXPECT_EQ(lines[1].prefix, "2001:db8::/32");
    // 32 digits make 16 octets, and upper-case digits count as hexadecimal, so each octet is 0xAA.
    EXPECT_EQ(lines[1].key.size(), 16u);
    EXPECT_EQ(lines[1].key.span()[15], 0xAA);
}

TEST(StampKeyFile, RefusedTextsNameTheLineNeverTheKey) {
    struct Row {
        std::string text;
        bool with_prefix;
        StampKeyFileError error;
        int line;
        std::string reason = "";  // how the line ends, where it matters
    };
    const Row rows[] = {
        {"# nothing\n", true, StampKeyFileError::kNoEntries, 0},
        {" 10.0.0.0/8 " + kHex32, true, StampKeyFileError::kLeadingSpace, 1},
        {"10.0.0.0/8\n", true, StampKeyFileError::kMissingField, 1},
        {"\n10.0.0.0/8 " + kHex32 + " extra", true, StampKeyFileError::kExtraField, 2},
        {"10.0.0.0/8 " + kHex32.substr(1), true, StampKeyFileError::kOddLength, 1,
         "the key has an odd number of hexadecimal digits"},
        {"10.0.0.0/8 " + kHex32.substr(0, 62) + "zz", true, StampKeyFileError::kNotHex, 1,
         "the key is not hexadecimal (digits 0-9 and a-f or A-F only)"},
        {"10.0.0.0/8 " + kHex32.substr(0, 30), true, StampKeyFileError::kKeyLength, 1},
        {"10.0.0.0/8 " + kHex32 + kHex32 + "00", true, StampKeyFileError::kKeyLength, 1},
        {kHex32 + "\n" + kHex32 + "\n", false, StampKeyFileError::kMoreThanOneKey, 2},
        {"10.0.0.0/8 " + kHex32, false, StampKeyFileError::kExtraField, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<StampKeyLine> lines;
        const StampKeyFileResult result = parse(row.text, row.with_prefix, &lines);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.line, row.line);
        EXPECT_TRUE(lines.empty());
        const std::string text = stamp_key_file_error_text("keys", result);
        EXPECT_EQ(text.find("0102030405"), std::string::npos) << text;
        // An empty reason matches the end of any text, so only the rows that spell one out check
        // the wording.
        EXPECT_TRUE(text.ends_with(row.reason)) << text;
        // rfind() with position 0 can match only at the start, which makes this a prefix check;
        // the line number is left out when it is 0.
        EXPECT_EQ(text.rfind(row.line > 0 ? "Key file keys, line " + std::to_string(row.line) + ": "
                                          : std::string("Key file keys: "),
                             0),
                  0u)
            << text;
    }
}

TEST(StampKeyFile, TheFileRulesOfTheTwampKeyFile) {
    char path[] = "/tmp/stamp-keys-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = kHex32 + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<StampKeyLine> lines;
    ASSERT_EQ(chmod(path, 0600), 0);
    EXPECT_TRUE(load_stamp_key_file(path, false, &lines).ok());
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_EQ(chmod(path, 0640), 0);
    // The vector still holds the key from the accepted load, so finding it empty below shows that
    // a refused load clears old entries.
    const StampKeyFileResult refused = load_stamp_key_file(path, false, &lines);
    EXPECT_EQ(refused.error, StampKeyFileError::kFile);
    EXPECT_EQ(refused.file.error, KeyFileError::kPermissions);
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(stamp_key_file_error_text(path, refused).find("group or others"), std::string::npos);
    unlink(path);
}

}  // namespace
