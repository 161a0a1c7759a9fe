// Pieces of Prometheus's text format (version 0.0.4), appended to a
// caller's buffer: a family's HELP and TYPE lines, label sets, and sample
// lines. Label values and help texts are escaped as the format says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// "# HELP name help\n# TYPE name type\n".
void append_family_header(std::string *out, std::string_view name, std::string_view type, std::string_view help);

// `labels` (sorted by name, as a std::map keeps them) with `extra` put in
// its place by name, written name="value",... without braces. An empty
// extra name adds nothing.
std::string label_text(const std::map<std::string, std::string> &labels, std::string_view extra_name = {},
                       std::string_view extra_value = {});

// "name{labels} value\n"; no braces when `labels` is empty. A double is
// written as the shortest text that reads back as the same number.
void append_sample(std::string *out, std::string_view name, std::string_view labels, uint64_t value);
void append_sample(std::string *out, std::string_view name, std::string_view labels, double value);

// A histogram bucket: "name_bucket{labels,le="bound"} value\n", where
// `le` is already written (bound_text).
void append_bucket(std::string *out, std::string_view name, std::string_view labels, std::string_view le,
                   uint64_t value);

// The text of a number as a sample value or an `le` bound ("+Inf" for infinity).
std::string number_text(double value);
