/*
 * Turns a message and its fields into one line of logfmt or JSON and writes it to a file
 * descriptor. Logger::log() drops a level that is not enabled, has format_log_line() build the
 * whole line in memory, and then writes it out. The two append functions share a signature and the
 * escaping, so the format is chosen once per line.
 */
#include "prober/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// logfmt quotes a value that is empty or holds a space, '=', '"' or a
// control character; inside quotes '"' and '\' are escaped.
bool needs_quotes(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    for (const char c : value) {
        // Without the cast, bytes of UTF-8 text would be negative where char is signed and count
        // as control characters.
        if (c == ' ' || c == '=' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// The escapes of a JSON string (RFC 8259 section 7), which logfmt's quoted
// values share.
void append_escaped(std::string &out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += hex;
            } else {
                out += c;
            }
        }
    }
}

void append_logfmt(std::string &out, std::string_view key, std::string_view value) {
    // An empty line means the first field, which gets no space before it.
    if (!out.empty()) {
        out += ' ';
    }
    out += key;
    out += '=';
    if (needs_quotes(value)) {
        out += '"';
        append_escaped(out, value);
        out += '"';
    } else {
        out += value;
    }
}

void append_json(std::string &out, std::string_view key, std::string_view value) {
    // The line already holds the opening brace when the first field comes, so a size of 1 means no
    // comma yet. Values are quoted whatever they hold: a number is written as a string.
    out += out.size() > 1 ? ",\"" : "\"";
    append_escaped(out, key);
    out += "\":\"";
    append_escaped(out, value);
    out += '"';
}

std::string timestamp(std::chrono::system_clock::time_point ts) {
    const auto since = ts.time_since_epoch();
    const time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The remainder is the part within the second: 1700000000123 ms gives 123.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    tm utc = {};
    // gmtime_r fills the caller's own tm; gmtime's shared one could be overwritten by another
    // thread logging at the same time.
    gmtime_r(&seconds, &utc);
    char text[80];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

}  // namespace

std::string format_log_line(LogFormat format, std::chrono::system_clock::time_point ts, LogLevel level,
                            std::string_view msg, const std::vector<LogField> &fields) {
    std::string line;
    const auto add = format == LogFormat::kJson ? append_json : append_logfmt;
    if (format == LogFormat::kJson) {
        line += '{';
    }
    add(line, "ts", timestamp(ts));
    add(line, "level", log_level_name(level));
    add(line, "msg", msg);
    // Fields keep the caller's order, after ts, level and msg; a key given twice appears twice.
    for (const auto &[key, value] : fields) {
        add(line, key, value);
    }
    if (format == LogFormat::kJson) {
        line += '}';
    }
    line += '\n';
    return line;
}

void Logger::log(LogLevel level, std::string_view msg, const std::vector<LogField> &fields) const {
    if (!enabled(level)) {
        return;
    }
    // Formatting comes after the level check, so a disabled message costs no string work here.
    const std::string line = format_log_line(format_, std::chrono::system_clock::now(), level, msg, fields);
    // One write, so that lines of threads writing at once do not mix.
    for (std::size_t done = 0; done < line.size();) {
        // A write may take only part of the line; the loop goes on from `done`. An interrupted
        // call is repeated, and on another error the rest of the line is dropped without telling
        // the caller.
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}
