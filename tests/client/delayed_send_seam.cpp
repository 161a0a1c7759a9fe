// Linked with the client's main into a test build of the client: a stop of
// 200 ms between the clock read that goes into test packet 2 and its send,
// as a scheduler might impose. The shipped client does nothing there.
#include <unistd.h>

#include <cstdint>

#include "common/sender/packet_send.h"

void before_test_packet_send(uint32_t sequence) {
    if (sequence == 2) {
        usleep(200000);
    }
}
