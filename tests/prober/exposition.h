// Reading series out of Prometheus text exposition, for the prober's tests.
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace prober_test {

// The value of the series written exactly `series` (name and labels as the
// serializer writes them, labels in name order), or nullopt when absent.
inline std::optional<double> series_value(const std::string &text, const std::string &series) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

// Lines (not comments) that contain `part`.
inline int lines_with(const std::string &text, const std::string &part) {
    std::istringstream in(text);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        count += !line.starts_with('#') && line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace prober_test
