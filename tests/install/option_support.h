// Whether a program answered an option it does not know yet: such checks are
// skipped until the option exists, and hold from then on.
#pragma once

#include <string>

#include "tests/harness/program_run.h"

namespace install_tests {

// glibc's getopt calls "--word" an "invalid option -- '-'"; getopt_long
// calls an unknown long option "unrecognized".
inline bool option_unknown(const harness::Finished &run, const std::string &option) {
    return run.err.find("invalid option -- '-'") != std::string::npos ||
           run.err.find("unrecognized option '" + option + "'") != std::string::npos;
}

}  // namespace install_tests
