// Linked with the client's main into a test build of the client: a stop of
// 200 ms between the clock read that goes into STAMP packet 2 and its send,
// as a scheduler might impose. The shipped client has no such hook set.
#include <unistd.h>

#include <cstdint>

#include "client/stamp_extensions.h"

namespace {

const bool installed = [] {
    set_stamp_before_send([](uint32_t index) {
        if (index == 2) {
            usleep(200000);
        }
    });
    return true;
}();

}  // namespace
