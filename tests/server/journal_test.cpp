// Journal priorities: JOURNAL_STREAM must name exactly the descriptor's
// device and inode, and only then do error and warning lines carry a mark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "server/journal.h"
#include "common/socket_options.h"
#include "server/report.h"

namespace {

// Checks when the server's stderr lines carry journal priority marks: first the match between a
// stream name and an open descriptor, then the lines themselves with the marks switched on and
// off. The closer lets unique_ptr close the temporary file on every way out of the test.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

TEST(Journal, StreamNamedByDeviceAndInodeOnly) {
    std::unique_ptr<FILE, FileCloser> file(tmpfile());
    ASSERT_TRUE(file);
    struct stat status;
    ASSERT_EQ(fstat(fileno(file.get()), &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    // One exact match, then near misses: a neighbouring inode or device number, a trailing
    // character, and a missing part. A match on a prefix or on one number alone would fail here.
    const struct {
        std::string value;
        bool named;
    } cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + "x", false},
        {device + ":", false},
        {inode, false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(names_stream(c.value.c_str(), fileno(file.get())), c.named);
    }
    // getenv returns null for an unset variable, so null must count as not named.
    EXPECT_FALSE(names_stream(nullptr, fileno(file.get())));
}

TEST(Journal, ErrorLinesMarkedOnlyWhileTheMarksAreOn) {
    // Off comes last, which leaves the process-wide setting off for tests that follow.
    for (const bool on : {true, false}) {
        set_journal_marks(on);
        const std::string mark = on ? "<3>" : "";
        const std::string warning = on ? "<4>" : "";
        testing::internal::CaptureStderr();
        // Set once for four calls: the first and third print its text, so each call must leave
        // errno as it found it. report_peer_reason prints the reason it is given instead.
        errno = EACCES;
        report_peer_error("127.0.0.1", "Failed to send TWAMP-Test packet");
        report_peer_reason("127.0.0.1", "Short TWAMP-Test packet", "13 octets");
        report_error("Error on binding");
        // A socket option the shared helpers return refused is a warning.
        report_problem(kTtlProblem);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  mark + "[127.0.0.1] Failed to send TWAMP-Test packet: Permission denied\n" + mark +
                      "[127.0.0.1] Short TWAMP-Test packet: 13 octets\n" + mark +
                      "Error on binding: Permission denied\n" + warning +
                      "[PROBLEM] Cannot set the TTL value for emission.\n");
        EXPECT_EQ(std::string(warning_mark()), on ? "<4>" : "");
    }
}

}  // namespace
