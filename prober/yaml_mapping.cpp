/*
 * Gives the YAML loaders their shared checks and error places. mapping_entries() turns a mapping
 * into a list of entries, each with the places of its key and value, and throws a Refusal at the
 * first problem. A loader catches that and passes it to refusal_line() for the text.
 */
#include "prober/yaml_mapping.h"

#include <utility>

namespace {

constexpr std::size_t kLongestRefusal = 1024;

std::string one_line(const std::string &text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    for (const char octet : text) {
        // As a signed char, an octet above 0x7f would be negative and count as a control;
        // unsigned, UTF-8 text passes unchanged.
        const auto c = static_cast<unsigned char>(octet);
        if (c < 0x20 || c == 0x7f) {
            line += "\\x";
            // The two hex digits are the high and low half of the octet: a newline, 0x0a, becomes
            // \x0a.
            line += kHex[c >> 4];
            line += kHex[c & 15];
        } else {
            line += octet;
        }
        if (line.size() >= kLongestRefusal) {
            return line + "...";
        }
    }
    return line;
}

}  // namespace

void refuse(Place place, std::string why) { throw Refusal{place, std::move(why), {}}; }

Place place_of(const YAML::Node &node, Place parent) {
    const YAML::Mark mark = node.Mark();
    // A null mark holds -1 for line and column, which would come out as 0:0.
    if (mark.is_null()) {
        return parent;
    }
    return {mark.line + 1, mark.column + 1};
}

Place place_of(const YAML::Exception &e) { return e.mark.is_null() ? Place{} : Place{e.mark.line + 1, e.mark.column + 1}; }

std::vector<Entry> mapping_entries(const YAML::Node &node, Place place, std::string_view what) {
    if (!node.IsMap()) {
        refuse(place, std::string(what) + " must be a mapping");
    }
    std::vector<Entry> entries;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const Place key_place = place_of(it->first, place);
        if (!it->first.IsScalar()) {
            refuse(key_place, "a key must be a plain word");
        }
        const std::string key = it->first.Scalar();
        // Compares with all earlier entries, which keeps the file's order and lets the message
        // name the first line.
        for (const Entry &seen : entries) {
            if (seen.key == key) {
                refuse(key_place, "duplicate key '" + key + "' (first at line " + std::to_string(seen.key_place.line) +
                                      ")");
            }
        }
        // A value left empty has the mark of whatever follows it: point at
        // its key instead.
        const Place value_place = it->second.IsNull() ? key_place : place_of(it->second, key_place);
        entries.push_back({key, key_place, it->second, value_place});
    }
    return entries;
}

std::string refusal_line(const std::string &file, Place place, const std::string &why) {
    return one_line(file + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": " + why);
}
