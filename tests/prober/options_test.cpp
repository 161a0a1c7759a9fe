/*
 * Checks how the prober's command line is read: accepted lines by the options they produce,
 * refused ones by their exact message, and the help text by the fragments it must hold. Every
 * command line goes through one helper, which turns a list of words into an argument vector and
 * calls the real parser. The outcome comes back in three places: the returned OptionsResult, the
 * options and the error text. The tests share no state and start no program.
 */
#include "prober/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

// The words are taken by value because the program name is put in front of them and the parser
// gets writable pointers into them. The pointers are collected only after that insertion, since
// inserting can move the strings and leave earlier pointers dangling.
OptionsResult parse(std::vector<std::string> words, ProberOptions *options, std::string *error) {
    words.insert(words.begin(), "pathecho-prober");
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    // As for main, the argument after the last is null; the count passed on comes from the words
    // and so leaves this entry out.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data(), options, error);
}

TEST(ProberOptions, DefaultsAndEveryOption) {
    ProberOptions o;
    std::string error;
    ASSERT_EQ(parse({"--config.file", "p.yml"}, &o, &error), OptionsResult::kRun) << error;
    EXPECT_EQ(o.config_file, "p.yml");
    EXPECT_EQ(o.listen_addresses, std::vector<std::string>{":9862"});
    EXPECT_EQ(o.telemetry_path, "/metrics");
    EXPECT_EQ(o.log_level, LogLevel::kInfo);
    EXPECT_EQ(o.max_concurrent_probes, 32u);
    EXPECT_EQ(o.log_format, LogFormat::kLogfmt);
    EXPECT_TRUE(o.web_config_file.empty());
    EXPECT_FALSE(o.enable_lifecycle);

    // The same options object is parsed into again, still holding p.yml and the default address
    // from the first call. The line mixes both spellings of an option's value, "=" and a separate
    // word, and puts hosts before and after the options.
    ASSERT_EQ(parse({"a.example", "--web.listen-address=[::1]:9100", "--web.listen-address", "127.0.0.1:9101",
                     "--web.telemetry-path", "/m", "--log.level", "debug", "--probe.max-concurrent", "3",
                     "--log.format", "json", "--web.config.file", "web.yml", "--web.enable-lifecycle",
                     "b.example:4000"},
                    &o, &error),
              OptionsResult::kRun)
        << error;
    // Repeating the option collects the addresses in order, and the default :9862 gives way to
    // them instead of staying in the list.
    EXPECT_EQ(o.listen_addresses, (std::vector<std::string>{"[::1]:9100", "127.0.0.1:9101"}));
    EXPECT_EQ(o.telemetry_path, "/m");
    EXPECT_EQ(o.log_level, LogLevel::kDebug);
    EXPECT_EQ(o.max_concurrent_probes, 3u);
    EXPECT_EQ(o.log_format, LogFormat::kJson);
    EXPECT_EQ(o.web_config_file, "web.yml");
    EXPECT_TRUE(o.enable_lifecycle);
    EXPECT_EQ(o.hosts, (std::vector<std::string>{"a.example", "b.example:4000"}));
    // Hosts and a configuration file exclude each other, so the p.yml of the first parse must be
    // gone.
    EXPECT_TRUE(o.config_file.empty());

    // Help is answered although an unknown option follows it, and neither help nor version needs a
    // target.
    EXPECT_EQ(parse({"--help", "--bogus"}, &o, &error), OptionsResult::kHelp);
    EXPECT_EQ(parse({"-h"}, &o, &error), OptionsResult::kHelp);
    EXPECT_EQ(parse({"--version"}, &o, &error), OptionsResult::kVersion);
}

// A refusal is compared with its whole message, so rewording one in the parser means changing it
// here too. Several cases sit just past a limit: port 65536 is one above the highest, and 0 and
// 1001 enclose the accepted 1 to 1000.
TEST(ProberOptions, RefusedWithOneLine) {
    const struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{}, "no targets: give --config.file FILE or HOST..."},
        {{"--config.file", "p.yml", "a.example"}, "targets come from --config.file or from HOST..., not both"},
        {{"a", "--web.listen-address", "9862"}, "--web.listen-address 9862: not HOST:PORT, [ADDRESS]:PORT or :PORT"},
        {{"a", "--web.listen-address", "::1:9862"},
         "--web.listen-address ::1:9862: not HOST:PORT, [ADDRESS]:PORT or :PORT"},
        {{"a", "--web.listen-address", ":65536"},
         "--web.listen-address :65536: not HOST:PORT, [ADDRESS]:PORT or :PORT"},
        {{"a", "--web.telemetry-path", "metrics"},
         "--web.telemetry-path metrics: a path beginning with '/' of letters, digits and /_.~-, not / or /probe"},
        {{"a", "--web.telemetry-path", "/m(etrics"},
         "--web.telemetry-path /m(etrics: a path beginning with '/' of letters, digits and /_.~-, not / or /probe"},
        {{"a", "--web.telemetry-path", "/probe"},
         "--web.telemetry-path /probe: a path beginning with '/' of letters, digits and /_.~-, not / or /probe"},
        {{"a", "--log.level", "trace"}, "--log.level trace: not debug, info, warn or error"},
        {{"a", "--log.format", "text"}, "--log.format text: not logfmt or json"},
        {{"a", "--web.config.file="}, "--web.config.file needs a file name"},
        {{"a", "--probe.max-concurrent", "0"}, "--probe.max-concurrent 0: not a number from 1 to 1000"},
        {{"a", "--probe.max-concurrent", "1001"}, "--probe.max-concurrent 1001: not a number from 1 to 1000"},
        {{"a", "--probe.max-concurrent", "5x"}, "--probe.max-concurrent 5x: not a number from 1 to 1000"},
        {{"a", "--config.file"}, "--config.file needs an argument"},
        {{"a", "--bogus"}, "unknown option --bogus"},
        {{"a", "-x"}, "unknown option -x"},
    };
    // Options and error are new for each case, so a message left over from the case before cannot
    // make this one pass.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        ProberOptions o;
        std::string error;
        EXPECT_EQ(parse(c.words, &o, &error), OptionsResult::kRefused);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ProberOptions, HelpListsEveryOptionWithItsDefault) {
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    print_help(out, "pathecho-prober");
    // Closing the stream flushes it and brings the text pointer and the size up to date, so both
    // are read only after this.
    fclose(out);
    const std::string help(text, size);
    // The buffer of a memory stream is the caller's to free, which is done once the string holds a
    // copy.
    free(text);
    // The defaults named here are those the first test expects in the parsed options, so a changed
    // default has to be changed in both places.
    for (const char *part : {"--config.file FILE", "--web.listen-address ADDRESS", "(default :9862)",
                             "--web.telemetry-path PATH", "(default /metrics)", "--log.level LEVEL",
                             "(default info)", "--probe.max-concurrent N", "(default 32)", "--log.format FORMAT",
                             "(default logfmt)", "--web.config.file FILE", "--web.enable-lifecycle", "--help",
                             "--version"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

}  // namespace
