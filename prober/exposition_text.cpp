/*
 * Builds metric text by appending to a caller's string, so that calls made in turn form one page.
 * label_text escapes and joins a label set; the sample and bucket writers then copy that text
 * verbatim between braces, so raw label values must not be passed to them. Numbers go through two
 * overloads of append_number, chosen by the type of the value.
 */
#include "prober/exposition_text.h"

#include <charconv>
#include <cmath>

namespace {

// `quotes` is true for label values, where a bare double quote would end the value, and false for
// help text, where it is an ordinary character.
void append_escaped(std::string *out, std::string_view text, bool quotes) {
    for (const char c : text) {
        if (c == '\\') {
            *out += "\\\\";
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '"' && quotes) {
            *out += "\\\"";
        } else {
            *out += c;
        }
    }
}

void append_number(std::string *out, uint64_t value) {
    // The largest uint64_t has 20 digits, so 24 octets always suffice. to_chars writes no
    // terminator, hence the append up to `end`.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out->append(text, end);
}

void append_number(std::string *out, double value) {
    if (std::isnan(value)) {
        *out += "NaN";
    } else if (std::isinf(value)) {
        *out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest text that reads back as the same number, in %g's
        // form (0.0005, 1e-05), as the other exporters write bounds.
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general).ptr;
        out->append(text, end);
    }
}

// T picks the append_number overload: a uint64_t keeps all its digits, where a conversion to
// double could round above 2^53.
template <class T>
void append_line(std::string *out, std::string_view name, std::string_view labels, T value) {
    *out += name;
    if (!labels.empty()) {
        *out += '{';
        *out += labels;
        *out += '}';
    }
    *out += ' ';
    append_number(out, value);
    *out += '\n';
}

}  // namespace

void append_family_header(std::string *out, std::string_view name, std::string_view type, std::string_view help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    append_escaped(out, help, false);
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

std::string label_text(const std::map<std::string, std::string> &labels, std::string_view extra_name,
                       std::string_view extra_value) {
    std::string text;
    // An empty extra name counts as already written, which turns off both insertions below.
    bool extra_written = extra_name.empty();
    const auto add = [&text](std::string_view name, std::string_view value) {
        if (!text.empty()) {
            text += ',';
        }
        text += name;
        text += "=\"";
        append_escaped(&text, value, true);
        text += '"';
    };
    for (const auto &[name, value] : labels) {
        // The extra label goes before the first greater name: `le` lands between `instance` and
        // `target`. It must not be a key of `labels` already, or both would be written.
        if (!extra_written && extra_name < name) {
            add(extra_name, extra_value);
            extra_written = true;
        }
        add(name, value);
    }
    // Still pending when no name sorts after it, as with an empty map.
    if (!extra_written) {
        add(extra_name, extra_value);
    }
    return text;
}

void append_sample(std::string *out, std::string_view name, std::string_view labels, uint64_t value) {
    append_line(out, name, labels, value);
}

void append_sample(std::string *out, std::string_view name, std::string_view labels, double value) {
    append_line(out, name, labels, value);
}

void append_bucket(std::string *out, std::string_view name, std::string_view labels, std::string_view le,
                   uint64_t value) {
    *out += name;
    *out += "_bucket{";
    if (!labels.empty()) {
        *out += labels;
        *out += ',';
    }
    *out += "le=\"";
    *out += le;
    *out += "\"} ";
    append_number(out, value);
    *out += '\n';
}

std::string number_text(double value) {
    std::string text;
    append_number(&text, value);
    return text;
}
