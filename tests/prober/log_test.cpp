/*
 * Pins the exact text of log lines in logfmt and JSON, then the level filter of Logger. The format
 * tests call format_log_line directly with a fixed time, so the expected lines can be written out
 * whole. The filter test gives a Logger the write end of a pipe and reads back what came through.
 */
#include "prober/log.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// 2027-01-03T11:53:30.042Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1798977210042LL));

// Values are quoted when empty or when they hold a space, an equals sign, a quote, a backslash or
// a newline; tw and 862 stay bare. A newline inside a value is written as backslash n, which keeps
// the entry on one line.
TEST(LogLine, LogfmtQuotesWhatNeedsIt) {
    const struct {
        std::vector<LogField> fields;
        const char *line;
    } cases[] = {
        {{}, "ts=2027-01-03T11:53:30.042Z level=info msg=\"session started\"\n"},
        {{{"target", "tw"}, {"port", "862"}},
         "ts=2027-01-03T11:53:30.042Z level=info msg=\"session started\" target=tw port=862\n"},
        {{{"reason", "a=b"}, {"empty", ""}},
         "ts=2027-01-03T11:53:30.042Z level=info msg=\"session started\" reason=\"a=b\" empty=\"\"\n"},
        {{{"why", "say \"no\"\nnow\\"}},
         "ts=2027-01-03T11:53:30.042Z level=info msg=\"session started\" why=\"say \\\"no\\\"\\nnow\\\\\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(format_log_line(LogFormat::kLogfmt, kWhen, LogLevel::kInfo, "session started", c.fields), c.line);
    }
}

TEST(LogLine, JsonIsOneObjectPerLine) {
    const std::string line = format_log_line(LogFormat::kJson, kWhen, LogLevel::kWarn, "reload \"refused\"",
                                             {{"file", "p.yml"}, {"why", "tab\there\x01"}});
    ASSERT_EQ(line.back(), '\n');
    // The first newline must be the last character, so none appears raw inside the object.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["ts"], "2027-01-03T11:53:30.042Z");
    EXPECT_EQ(json["level"], "warn");
    EXPECT_EQ(json["msg"], "reload \"refused\"");
    EXPECT_EQ(json["file"], "p.yml");
    EXPECT_EQ(json["why"], "tab\there\x01");
    // Checked on the raw text because nlohmann::json sorts keys when parsing. The opening brace is
    // at 0, so the quoted ts starts at 1.
    EXPECT_EQ(line.find("\"ts\""), 1u);  // the fields in their order
}

TEST(LogLine, LinesBelowTheLevelAreNotWritten) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        const Logger logger(LogLevel::kWarn, LogFormat::kLogfmt, fds[1]);
        EXPECT_FALSE(logger.enabled(LogLevel::kInfo));
        logger.debug("a");
        logger.info("b");
        logger.warn("c");
        logger.error("d");
    }
    // The read loop ends at end of file, which a pipe reports once its write end is closed; left
    // open, the last read would block.
    close(fds[1]);
    std::string all;
    char chunk[512];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    EXPECT_EQ(all.find("msg=a"), std::string::npos);
    EXPECT_EQ(all.find("msg=b"), std::string::npos);
    // The match runs through the newline, so it also shows that a line without fields ends right
    // after its message.
    EXPECT_NE(all.find("level=warn msg=c\n"), std::string::npos);
    EXPECT_NE(all.find("level=error msg=d\n"), std::string::npos);
}

}  // namespace
