// The prober's command line, in the Prometheus exporters' style
// (--config.file, --web.listen-address, ...), with --help written from the
// same table that holds the defaults.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum class LogLevel { kDebug, kInfo, kWarn, kError };
enum class LogFormat { kLogfmt, kJson };

inline constexpr const char *kDefaultListenAddress = ":9862";
inline constexpr const char *kDefaultTelemetryPath = "/metrics";
inline constexpr unsigned kDefaultMaxConcurrentProbes = 32;
// Each probe running holds an HTTP worker thread, made at start.
inline constexpr unsigned kMaxConcurrentProbes = 1000;

struct ProberOptions {
    std::string config_file;                      // empty: targets from `hosts`
    std::vector<std::string> listen_addresses;    // each checked; the default when none is given
    std::string telemetry_path = kDefaultTelemetryPath;
    LogLevel log_level = LogLevel::kInfo;
    LogFormat log_format = LogFormat::kLogfmt;
    std::string web_config_file;                  // empty: plain HTTP, no users
    bool enable_lifecycle = false;                // POST /-/reload
    unsigned max_concurrent_probes = kDefaultMaxConcurrentProbes;
    std::vector<std::string> hosts;               // HOST... after the options
};

enum class OptionsResult { kRun, kHelp, kVersion, kRefused };

// Reads argv into `options` (starting from the defaults; it can run again in
// one process). kRefused comes with one line in `error`; kHelp and kVersion
// ask the caller to print that and exit 0.
OptionsResult parse_options(int argc, char **argv, ProberOptions *options, std::string *error);

// The --help text: every option with its default.
void print_help(FILE *out, const char *progname);

const char *log_level_name(LogLevel level);
