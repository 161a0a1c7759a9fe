// Small text checks on captured program output.
#pragma once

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

}  // namespace harness
