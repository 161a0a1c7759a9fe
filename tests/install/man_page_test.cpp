// The manual pages name every option the programs list in their help.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/install/option_support.h"

namespace {

// Roff source with its escaped minus signs and font changes undone.
std::string normalised(const std::string &source) {
    // Pages write an option as \fB\-\-json\fR, which a search for "--json" would miss. Here it
    // becomes --json. Other escapes are copied unchanged, backslash included.
    std::string text;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
            if (source[i + 1] == '-') {
                text += '-';
                ++i;
                continue;
            }
            if (source[i + 1] == 'f' && i + 2 < source.size()) {
                // Together with the loop's own ++i this passes three characters, so a font name
                // must be a single letter.
                i += 2;  // \fB, \fI, \fR, \fP
                continue;
            }
        }
        text += source[i];
    }
    return text;
}

// The cast matters because isalnum is undefined for negative char values. Counting '-' as part of
// an option keeps "--json" from matching inside "--json-lines".
bool option_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// `option` ("-a", "--json") as a word of its own in `text`.
bool mentions(const std::string &text, const std::string &option) {
    // A rejected hit doesn't end the search. In "port-P -P" the hit at 4 follows a letter, and the
    // one at 7 is accepted.
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const std::size_t end = at + option.size();
        if ((at == 0 || !option_char(text[at - 1])) && (end == text.size() || !option_char(text[end]))) {
            return true;
        }
    }
    return false;
}

// The options a help text lists: every "--word", and every "-x" that starts
// a line or follows ", " or "[".
std::set<std::string> listed_options(const std::string &help) {
    std::set<std::string> options;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        // Stopping one short of the end means line[i + 1] exists when it is read below.
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            // A dash inside a word, as in "key-file", starts no option.
            if (line[i] != '-' || (i > 0 && option_char(line[i - 1]))) {
                continue;
            }
            std::size_t end = i + 1;
            const bool is_long = line[end] == '-';
            if (is_long) {
                ++end;
            }
            while (end < line.size() && option_char(line[end])) {
                ++end;
            }
            const std::string word = line.substr(i, end - i);
            const std::string before = line.substr(0, i);
            const bool starts_entry = before.find_first_not_of(" \t") == std::string::npos ||
                                      before.ends_with(", ") || before.ends_with("[");
            // A long option needs two characters after its dashes, so a bare "--" is dropped. In
            // "(-1 is no option)" the "-1" has the right length but follows "(", so it isn't an
            // entry.
            if ((is_long && word.size() > 3) || (!is_long && word.size() == 2 && starts_entry)) {
                options.insert(word);
            }
            // line[end] is no option character, so it can't be a dash, and the loop's ++i may step
            // over it.
            i = end;
        }
    }
    return options;
}

struct Page {
    const char *binary;
    const char *page;
};

const std::vector<Page> kPages = {{CLIENT_BINARY, CLIENT_PAGE}, {SERVER_BINARY, SERVER_PAGE}};

void expect_page_names(const std::string &page, const std::string &help) {
    const std::set<std::string> options = listed_options(help);
    // With no options found the loop below would check nothing and the test would pass.
    EXPECT_FALSE(options.empty()) << help;
    const std::string text = normalised(harness::read_file(page));
    for (const std::string &option : options) {
        EXPECT_TRUE(mentions(text, option)) << option << " is not in " << page;
    }
}

TEST(ManPage, NamesEveryOptionOfTheUsageText) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.binary);
        const harness::Finished run = harness::run_to_exit(harness::staged_binary(p.binary), {"-h", "x"});
        ASSERT_TRUE(run.exited);
        // The usage text is expected on stderr with status 1, whereas --help below must print to
        // stdout and return 0.
        EXPECT_EQ(run.status, 1);
        expect_page_names(p.page, run.err);
    }
}

// Enabled by itself once the programs know --help; skipped until then.
TEST(ManPage, NamesEveryOptionOfTheHelp) {
    for (const Page &p : kPages) {
        SCOPED_TRACE(p.binary);
        const harness::Finished run = harness::run_to_exit(harness::staged_binary(p.binary), {"--help"});
        ASSERT_TRUE(run.exited);
        // Tested before the status, since a program without --help reports an error.
        if (install_tests::option_unknown(run, "--help")) {
            GTEST_SKIP() << "no --help yet";
        }
        EXPECT_EQ(run.status, 0) << run.err;
        expect_page_names(p.page, run.out);
    }
}

TEST(ManPage, OptionListReading) {
    // The sample has an entry after spaces, one after a tab, a short and long pair, a bracketed
    // option, and a "-1" in running text that must stay out.
    EXPECT_EQ(listed_options("   -s  server   The server\n\t-6              Use IPv6 (-1 is no option)\n"
                             "  -j, --json      JSON [--key-file FILE]\n"),
              (std::set<std::string>{"--json", "--key-file", "-6", "-j", "-s"}));
    EXPECT_TRUE(mentions(normalised(".BI \\-P \" port\"\n\\fB\\-\\-json\\fR"), "--json"));
    EXPECT_TRUE(mentions(normalised(".BI \\-P \" port\""), "-P"));
    EXPECT_FALSE(mentions("port-P", "-P"));
    EXPECT_FALSE(mentions("--json-lines", "--json"));
}

}  // namespace
