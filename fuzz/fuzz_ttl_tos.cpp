// Any control data, as a receive could deliver it, decoded into an arrival
// record (TTL, TOS, kernel receive time, destination). The first octet, when there is one, puts a receive-time
// message of that many data octets (mod 33) in front, so that timestamp
// messages of every length, whole and truncated, are walked.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/datagram_receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static TestReceipt receipt;
    std::memset(receipt.control_buffer, 0, sizeof receipt.control_buffer);
    std::size_t filled = 0;
    if (size > 0) {
        const std::size_t stamp_length = data[0] % 33;
        cmsghdr header = {};
        header.cmsg_len = CMSG_LEN(stamp_length);
        header.cmsg_level = SOL_SOCKET;
        header.cmsg_type = SCM_TIMESTAMPNS;
        std::memcpy(receipt.control_buffer, &header, sizeof header);
        filled = CMSG_LEN(0);
        data += 1;
        size -= 1;
    }
    const std::size_t room = kControlBufferLength - filled;
    const std::size_t length = size < room ? size : room;
    if (length > 0) {
        std::memcpy(receipt.control_buffer + filled, data, length);
    }
    // The delivered length is what the kernel reports; let the input claim more
    // than it holds too (the walk must still stay inside the buffer).
    const std::size_t claimed = filled + (size > room ? size : length);
    // The receive clamps the delivered length to its buffer.
    decode_arrival(receipt.control_buffer, claimed < kControlBufferLength ? claimed : kControlBufferLength,
                   nullptr);
    return 0;
}
