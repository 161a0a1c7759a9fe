/*
 * Cuts fuzzer octets into pieces and words, and builds the addresses and sockets that carry them
 * to the code under test.
 */
#include "fuzz/fuzz_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

std::vector<uint8_t> FuzzInput::take(std::size_t limit) {
    // The inner min keeps the unsigned subtraction from wrapping. With 10 octets, 8 consumed and a
    // limit of 5, count is 2.
    const std::size_t count = std::min(limit, size_ - std::min(offset_, size_));
    std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return out;
}

std::vector<std::string> split_words(const uint8_t *data, std::size_t size, std::size_t limit) {
    std::vector<std::string> words(1);
    // Stops once one word too many has been opened, and the resize below drops it: with limit 2,
    // "a NUL b NUL c" gives {a, b}. Empty input still gives one empty word when limit is at least
    // 1.
    for (std::size_t i = 0; i < size && words.size() <= limit; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (words.size() > limit) {
        words.resize(limit);
    }
    return words;
}

sockaddr_storage ipv4_address(uint32_t host, uint16_t port) {
    sockaddr_storage sa = {};
    auto &v4 = reinterpret_cast<sockaddr_in &>(sa);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(host);
    return sa;
}

bool make_stream_pair(StreamPair *pair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    pair->ours.reset(fds[0]);
    pair->theirs.reset(fds[1]);
    return true;
}

void write_all(int fd, const std::vector<uint8_t> &octets) {
    std::size_t done = 0;
    while (done < octets.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which would
        // end the process; MSG_DONTWAIT keeps a full buffer from blocking.
        const ssize_t sent = send(fd, octets.data() + done, octets.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}
