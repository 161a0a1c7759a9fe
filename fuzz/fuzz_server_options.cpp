// Any argument vector for the server's option parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "server/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // At most 10 words come from the input; with the program name put in front as argv[0], the
    // parser sees at most 11 arguments.
    std::vector<std::string> words = split_words(data, size, 10);
    words.insert(words.begin(), "server");
    ArgumentVector args(std::move(words));
    parse_options("server", args.argc(), args.argv());
    return 0;
}
