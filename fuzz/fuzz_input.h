// Helpers shared by the fuzz targets: cutting an input into pieces, and
// handing octets to the code under test through a connected socket pair.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/harness/argument_vector.h"

// Consumes the input front to back; reads past the end yield zeros.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    // Up to `limit` octets (fewer at the end of the input).
    std::vector<uint8_t> take(std::size_t limit);
    std::vector<uint8_t> rest() { return take(size_ - offset_); }
    bool empty() const { return offset_ >= size_; }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// The input split at NUL octets into words, at most `limit` of them.
std::vector<std::string> split_words(const uint8_t *data, std::size_t size, std::size_t limit);

// An IPv4 socket address; host and port in host order.
sockaddr_storage ipv4_address(uint32_t host, uint16_t port);

// A connected AF_UNIX stream pair: `ours` writes what the peer sends, `theirs`
// is handed to the code under test.
struct StreamPair {
    unique_fd ours;
    unique_fd theirs;
};
bool make_stream_pair(StreamPair *pair);

// Writes all of `octets` to fd (non-blocking; stops when the buffer is full).
void write_all(int fd, const std::vector<uint8_t> &octets);
