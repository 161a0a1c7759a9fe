// Any control data, as a receive could deliver it, walked for TTL and TOS.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/test_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static TestReceipt receipt;
    const std::size_t length = size < kControlBufferLength ? size : kControlBufferLength;
    std::memset(receipt.control_buffer, 0, sizeof receipt.control_buffer);
    if (length > 0) {
        std::memcpy(receipt.control_buffer, data, length);
    }
    // The delivered length is what the kernel reports; let the input claim more
    // than it holds too (the walk must still stay inside the buffer).
    receipt.message.msg_controllen = size > kControlBufferLength ? size : length;
    get_ttl_tos(&receipt);
    return 0;
}
