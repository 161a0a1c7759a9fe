// Reading the client's output in the tests: lines, the per-packet lines'
// columns, the placeholder line of a lost packet, JSON Lines objects.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace client_output {

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The 15 columns of every per-packet line of a reflected packet in `err`
// (the column header starts with a tab; a lost packet's line has "-" as Rcv#).
inline std::vector<std::vector<std::string>> metric_columns(const std::string &err) {
    std::vector<std::vector<std::string>> found;
    for (const std::string &line : lines_of(err)) {
        std::vector<std::string> columns;
        std::size_t start = 0;
        for (std::size_t at; (at = line.find("\t, ", start)) != std::string::npos; start = at + 3) {
            columns.push_back(line.substr(start, at - start));
        }
        columns.push_back(line.substr(start));
        if (columns.size() == 15 && !columns[0].empty() && columns[0][0] != '\t' && columns[2] != "  -") {
            found.push_back(columns);
        }
    }
    return found;
}

// The placeholder line of lost packet `index`.
inline std::regex placeholder(int index) {
    std::string tail;
    for (int i = 0; i < 10; ++i) {
        tail += "\t,   -";
    }
    return std::regex("(^|\n)\\d+\t, +" + std::to_string(index) + "\t,   -\t, \\d+\t, \\d+" + tail + "\n");
}

inline std::vector<nlohmann::json> json_lines(const std::string &out) {
    std::vector<nlohmann::json> objects;
    for (const std::string &line : lines_of(out)) {
        objects.push_back(nlohmann::json::parse(line, nullptr, false));
        EXPECT_TRUE(objects.back().is_object()) << line;
    }
    return objects;
}

inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json> &objects, const std::string &type) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json &object : objects) {
        if (object.value("type", "") == type) {
            found.push_back(object);
        }
    }
    return found;
}

}  // namespace client_output
