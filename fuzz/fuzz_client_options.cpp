// Any argument vector for the client's option parser (it never looks names up).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/options.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, 24);
    words.insert(words.begin(), "client");
    ArgumentVector args(std::move(words));
    parse_options(args.argc(), args.argv());
    return 0;
}
