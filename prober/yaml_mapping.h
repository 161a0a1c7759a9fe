// What the prober's YAML files (the configuration, the web configuration)
// share: places for people, refusals thrown while a document is read, and
// the entries of a mapping with repeated keys refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

// A place in a file for people: 1-based line and column.
struct Place {
    int line = 1;
    int column = 1;
};

// Why a file is refused, and where. Thrown while a document is read; the
// loaders' callers get a line of text (refusal_line).
struct Refusal {
    Place place;
    std::string why;
    std::string file;  // empty: the file being loaded
};

[[noreturn]] void refuse(Place place, std::string why);

// yaml-cpp's marks are 0-based; a node made up by the library (a null value
// with nothing written) has none, and then the parent's place is used.
Place place_of(const YAML::Node &node, Place parent);
Place place_of(const YAML::Exception &e);

struct Entry {
    std::string key;
    Place key_place;
    YAML::Node value;
    Place value_place;
};

// The entries of a mapping, in order; refuses a node that is not one
// ("WHAT must be a mapping"), a key that is not a plain word, and a key
// written twice (yaml-cpp keeps the last of two equal keys without a word).
std::vector<Entry> mapping_entries(const YAML::Node &node, Place place, std::string_view what);

// "FILE:LINE:COLUMN: WHY" as one line: control octets written as \xNN
// (a refusal quotes what the file says), a very long one cut.
std::string refusal_line(const std::string &file, Place place, const std::string &why);
