// Drops chosen UDP datagrams inside the test's network namespace with
// nftables, to impair a path in a way the test knows exactly.
#pragma once

#include <cstdint>
#include <string>

namespace harness {

class PacketFilter {
public:
    PacketFilter() = default;
    PacketFilter(const PacketFilter &) = delete;
    PacketFilter &operator=(const PacketFilter &) = delete;
    ~PacketFilter();

    // Creates the filter's table with an input-hook chain (the sender sees its
    // send succeed; the datagram is lost on the way in). Needs /usr/sbin/nft
    // (Debian's nftables) and a private network namespace.
    bool install(std::string *error);

    enum class Port { kDestination, kSource };

    // Drops every UDP datagram whose destination (or source) port is `port`
    // and whose payload holds the big-endian 32-bit `value` at `offset`.
    bool drop(Port which, uint16_t port, unsigned offset, uint32_t value, std::string *error);

    // Datagrams the rules have dropped so far.
    long dropped() const;

private:
    bool nft(const std::string &command, std::string *output, std::string *error) const;
    bool installed_ = false;
};

}  // namespace harness
