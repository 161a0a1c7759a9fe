// Any argument vector for the server's option parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, 10);
    words.insert(words.begin(), "server");
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    parse_options("server", static_cast<int>(words.size()), argv.data());
    return 0;
}
