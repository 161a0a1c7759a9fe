// Any argument vector for the client's option parser (it never looks names up).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/options.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, 24);
    words.insert(words.begin(), "client");
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    parse_options(static_cast<int>(words.size()), argv.data());
    return 0;
}
