// Small text checks on captured program output.
#pragma once

#include <sstream>
#include <string>

namespace harness {

// How often `part` occurs in `text` (occurrences may overlap).
inline int count_of(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The client's output without the summary block that closes each of its
// sessions ("--- session N, reflector ADDRESS:PORT ---" and the packets,
// round trip and one-way lines under it), so that a test can read the lines
// of the session report that come before it.
inline std::string without_summaries(const std::string &text) {
    std::istringstream in(text);
    std::string kept;
    bool in_block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("--- session ") && line.ends_with(" ---")) {
            in_block = true;
            continue;
        }
        if (in_block && (line.starts_with("round trip min/") || line.starts_with("one-way forward ") ||
                         (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find(" packet") != std::string::npos &&
                          line.find(" reflected, ") != std::string::npos))) {
            continue;
        }
        in_block = false;
        kept += line + "\n";
    }
    return kept;
}

}  // namespace harness
