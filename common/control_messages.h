// A bounded walk over the control data (ancillary data) of one receive.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstring>

// Calls visit(header, data, data_length) for each control message in the
// first `length` octets of `control`: the platform's first-header /
// next-header stepping, done with offsets so that no length in the control
// data can move a read out of the buffer. The data length never reaches past
// the delivered control data, so a visitor that needs a whole value checks
// that data_length holds it. A malformed length ends the walk after its
// message, as the platform's stepping does.
template <typename Visit>
void for_each_control_message(const unsigned char *control, std::size_t length, Visit visit) {
    constexpr std::size_t kHeaderLength = sizeof(cmsghdr);
    constexpr std::size_t kAlign = alignof(cmsghdr);
    if (control == nullptr) {
        return;
    }
    std::size_t offset = 0;
    while (offset + kHeaderLength <= length) {
        cmsghdr header;
        std::memcpy(&header, control + offset, kHeaderLength);
        const std::size_t message_end = header.cmsg_len <= length - offset ? offset + header.cmsg_len : length;
        const unsigned char *data = control + offset + kHeaderLength;
        const std::size_t data_length = message_end > offset + kHeaderLength ? message_end - offset - kHeaderLength : 0;
        visit(header, data, data_length);
        if (header.cmsg_len < kHeaderLength || header.cmsg_len > length - offset) {
            break;
        }
        offset += (header.cmsg_len + kAlign - 1) & ~(kAlign - 1);
    }
}
