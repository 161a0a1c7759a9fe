/*
 * Turns the command line into a checked ProberOptions. long_options converts kOptions into the
 * table getopt_long reads, parse_options switches on the OptionValue that comes back, and
 * refusal_text words the refusals getopt_long makes itself. An argument is checked as it is met,
 * the choice between file and hosts once all words are read. The scan runs on getopt's globals
 * (optind, opterr, optarg, optopt), so two threads must not parse at once.
 */
#include "prober/options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#include "prober/listen_address.h"

namespace {

enum OptionValue : int {
    // The letter itself, so that -h and --help reach the same case.
    kHelp = 'h',
    kConfigFile = 256,  // beyond every character getopt can return
    kListenAddress,
    kTelemetryPath,
    kLogLevel,
    kLogFormat,
    kWebConfigFile,
    kEnableLifecycle,
    kMaxConcurrent,
    kVersion,
};

struct OptionEntry {
    OptionValue value;
    const char *name;
    const char *argument;  // nullptr: takes none
    const char *help;      // with its default
};

// A new option needs a row here, an OptionValue and a case in parse_options; without the case, its
// value falls to the default branch and is refused.
constexpr OptionEntry kOptions[] = {
    {kConfigFile, "config.file", "FILE", "the YAML file of targets and /probe modules (default: HOST... instead)"},
    {kListenAddress, "web.listen-address", "ADDRESS",
     "where to serve HTTP, HOST:PORT, [ADDRESS]:PORT or :PORT for every address; repeatable (default :9862)"},
    {kTelemetryPath, "web.telemetry-path", "PATH", "the path of the metrics (default /metrics)"},
    {kWebConfigFile, "web.config.file", "FILE",
     "TLS and basic auth of the HTTP side, in the exporter toolkit's format (default: plain HTTP, open)"},
    {kEnableLifecycle, "web.enable-lifecycle", nullptr, "serve POST /-/reload (default: refused with 403)"},
    {kLogLevel, "log.level", "LEVEL", "debug, info, warn or error (default info)"},
    {kLogFormat, "log.format", "FORMAT", "logfmt or json (default logfmt)"},
    {kMaxConcurrent, "probe.max-concurrent", "N",
     "/probe requests served at once, 1 to 1000; one more gets HTTP 503 (default 32)"},
    {kHelp, "help", nullptr, "this help, exit status 0"},
    {kVersion, "version", nullptr, "the program name and version, exit status 0"},
};

// Read both ways: from text in parse_options, to text in log_level_name. The views cover string
// literals, so their data() ends in a null.
constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
    {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo}, {"warn", LogLevel::kWarn}, {"error", LogLevel::kError}};

std::vector<option> long_options() {
    std::vector<option> table;
    for (const OptionEntry &entry : kOptions) {
        table.push_back({entry.name, entry.argument != nullptr ? required_argument : no_argument, nullptr, entry.value});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Why getopt_long refused the word before optind (opterr is 0, so it printed
// nothing): optopt is the option's value when its argument is missing.
std::string refusal_text(int argc, char **argv) {
    for (const OptionEntry &entry : kOptions) {
        if (optopt == entry.value && entry.argument != nullptr) {
            return "--" + std::string(entry.name) + " needs an argument";
        }
    }
    // An unknown short letter is left in optopt, so -x gives "unknown option -x".
    if (optopt > 0 && optopt < 256) {
        return "unknown option -" + std::string(1, static_cast<char>(optopt));
    }
    // For an unknown long option optopt is 0, and optind has already moved past the word, which is
    // therefore the one before it. The bounds keep the index inside argv.
    return "unknown option " + std::string(optind > 0 && optind <= argc ? argv[optind - 1] : "");
}

}  // namespace

const char *log_level_name(LogLevel level) {
    for (const auto &[name, value] : kLevels) {
        if (value == level) {
            return name.data();
        }
    }
    return "";
}

void print_help(FILE *out, const char *progname) {
    fprintf(out,
            "Usage: %s [options] [HOST...]\n"
            "Measures the paths to TWAMP (RFC 5357) and STAMP (RFC 8762) reflectors continuously and\n"
            "serves the figures to Prometheus; /probe?target=HOST&module=NAME runs one burst.\n"
            "Each HOST (or HOST:PORT) is a TWAMP target with the defaults.\n\nOptions:\n",
            progname);
    for (const OptionEntry &entry : kOptions) {
        // The longest entry, "--web.listen-address ADDRESS", has 28 characters: it fits this
        // buffer and the column of 32 below. A longer one would push its help text out of line,
        // and from 48 on be cut.
        char name[48];
        snprintf(name, sizeof name, "--%s%s%s", entry.name, entry.argument != nullptr ? " " : "",
                 entry.argument != nullptr ? entry.argument : "");
        fprintf(out, "  %-32s %s\n", name, entry.help);
    }
    fprintf(out, "\nSIGHUP (or POST /-/reload with --web.enable-lifecycle) reloads the files.\n"
                 "See pathecho-prober(1) for the files and the metrics.\n");
}

// --help and --version return as soon as they are met: "--help --log.level loud" gives the help,
// while "--log.level loud --help" is refused. On any result but kRun, `options` may be filled only
// in part.
OptionsResult parse_options(int argc, char **argv, ProberOptions *options, std::string *error) {
    *options = ProberOptions{};
    // Kept for the whole loop, since getopt_long reads the table at each call.
    const std::vector<option> longs = long_options();
    optind = 0;  // glibc: 0 restarts the scan from scratch, so the parser can run again
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", longs.data(), nullptr)) != -1) {
        // optarg is null for an option without an argument, and a string_view must not be built
        // from null.
        const std::string_view arg = optarg != nullptr ? optarg : "";
        switch (opt) {
        case kConfigFile:
            options->config_file = arg;
            if (arg.empty()) {
                *error = "--config.file needs a file name";
                return OptionsResult::kRefused;
            }
            break;
        case kListenAddress:
            if (!parse_listen_address(arg)) {
                *error = "--web.listen-address " + std::string(arg) + ": not HOST:PORT, [ADDRESS]:PORT or :PORT";
                return OptionsResult::kRefused;
            }
            options->listen_addresses.emplace_back(arg);
            break;
        case kTelemetryPath:
            // find_first_not_of gives npos when every character is in the set, so "/a?b" is
            // refused at its '?' and "metrics" already for its missing slash.
            if (!arg.starts_with('/') || arg == "/probe" || arg == "/" ||
                arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_.~-") !=
                    std::string_view::npos) {
                *error = "--web.telemetry-path " + std::string(arg) +
                         ": a path beginning with '/' of letters, digits and /_.~-, not / or /probe";
                return OptionsResult::kRefused;
            }
            options->telemetry_path = arg;
            break;
        case kLogLevel: {
            bool known = false;
            for (const auto &[name, level] : kLevels) {
                // The match is exact, case included: "INFO" is refused.
                if (arg == name) {
                    options->log_level = level;
                    known = true;
                }
            }
            if (!known) {
                *error = "--log.level " + std::string(arg) + ": not debug, info, warn or error";
                return OptionsResult::kRefused;
            }
            break;
        }
        case kLogFormat:
            if (arg == "logfmt") {
                options->log_format = LogFormat::kLogfmt;
            } else if (arg == "json") {
                options->log_format = LogFormat::kJson;
            } else {
                *error = "--log.format " + std::string(arg) + ": not logfmt or json";
                return OptionsResult::kRefused;
            }
            break;
        case kWebConfigFile:
            if (arg.empty()) {
                *error = "--web.config.file needs a file name";
                return OptionsResult::kRefused;
            }
            options->web_config_file = arg;
            break;
        case kEnableLifecycle:
            options->enable_lifecycle = true;
            break;
        case kMaxConcurrent: {
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
            // from_chars takes no sign or leading space and stops at the first character that is
            // no digit: "32x" leaves `end` before the x, and a number too large for unsigned sets
            // `ec`. Both are refused, as are 0 and 1001.
            if (arg.empty() || ec != std::errc{} || end != arg.data() + arg.size() || value < 1 || value > kMaxConcurrentProbes) {
                *error = "--probe.max-concurrent " + std::string(arg) + ": not a number from 1 to 1000";
                return OptionsResult::kRefused;
            }
            options->max_concurrent_probes = value;
            break;
        }
        case kHelp:
            return OptionsResult::kHelp;
        case kVersion:
            return OptionsResult::kVersion;
        default:
            *error = refusal_text(argc, argv);
            return OptionsResult::kRefused;
        }
    }
    // glibc moves the words that are no options to the end of argv (unless POSIXLY_CORRECT is
    // set), so hosts may also stand before or between options.
    for (int i = optind; i < argc; ++i) {
        options->hosts.emplace_back(argv[i]);
    }
    // Added only now, because the option appends: a default put in beforehand would stay beside
    // the addresses given.
    if (options->listen_addresses.empty()) {
        options->listen_addresses.emplace_back(kDefaultListenAddress);
    }
    // With the next check, this leaves exactly one source of targets whenever kRun is returned.
    if (!options->config_file.empty() && !options->hosts.empty()) {
        *error = "targets come from --config.file or from HOST..., not both";
        return OptionsResult::kRefused;
    }
    if (options->config_file.empty() && options->hosts.empty()) {
        *error = "no targets: give --config.file FILE or HOST...";
        return OptionsResult::kRefused;
    }
    return OptionsResult::kRun;
}
