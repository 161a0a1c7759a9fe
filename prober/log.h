// The prober's log lines, as Prometheus's own programs write them: logfmt
// (ts=... level=info msg="..." key=value) by default, or one JSON object a
// line; lines below the chosen level are not written. One write per line,
// from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prober/options.h"

using LogField = std::pair<std::string, std::string>;

// One line, newline included: `ts` in RFC 3339 UTC with milliseconds, then
// level, msg and the fields in their order. Pure.
std::string format_log_line(LogFormat format, std::chrono::system_clock::time_point ts, LogLevel level,
                            std::string_view msg, const std::vector<LogField> &fields);

class Logger {
public:
    Logger(LogLevel level, LogFormat format, int fd = 2) : level_(level), format_(format), fd_(fd) {}

    bool enabled(LogLevel level) const { return level >= level_; }
    void log(LogLevel level, std::string_view msg, const std::vector<LogField> &fields = {}) const;
    void debug(std::string_view msg, const std::vector<LogField> &fields = {}) const { log(LogLevel::kDebug, msg, fields); }
    void info(std::string_view msg, const std::vector<LogField> &fields = {}) const { log(LogLevel::kInfo, msg, fields); }
    void warn(std::string_view msg, const std::vector<LogField> &fields = {}) const { log(LogLevel::kWarn, msg, fields); }
    void error(std::string_view msg, const std::vector<LogField> &fields = {}) const { log(LogLevel::kError, msg, fields); }

private:
    LogLevel level_;
    LogFormat format_;
    int fd_;
};
