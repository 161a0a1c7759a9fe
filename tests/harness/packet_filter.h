// Drops or alters chosen UDP datagrams inside the test's network namespace
// with nftables, to impair a path in a way the test knows exactly.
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

    // Flips the bits of `mask` in payload octet `offset` of the `nth` (from 0)
    // UDP datagram whose destination (or source) port is `port`, counted from
    // this call on, and lets it through. Counting by order rather than by
    // content reaches packets whose sequence number travels encrypted.
    // Loopback does not verify UDP checksums, so the altered datagram still
    // arrives.
    bool alter(Port which, uint16_t port, unsigned nth, unsigned offset, uint8_t mask, std::string *error);

    // Drops on the way out, in an output-hook chain, every UDP datagram to
    // port `port` whose payload holds `value` at `offset`: the sender's send
    // fails (EPERM), as behind a local firewall.
    bool drop_outgoing(uint16_t port, unsigned offset, uint32_t value, std::string *error);

    // Drops every TCP segment to port `port`: a server behind a black hole,
    // whose connection never completes.
    bool drop_tcp(uint16_t port, std::string *error);

    // Drops every UDP datagram sent from local port `port` on its way out, as
    // a host firewall does: the sender's send fails (EPERM).
    bool drop_sent_from(uint16_t port, std::string *error);

    // Datagrams the rules have dropped (or altered) so far.
    long dropped() const;

private:
    static std::string udp_rule(Port which, uint16_t port);
    static std::string payload_field(unsigned offset, unsigned bits);
    bool nft(const std::string &command, std::string *output, std::string *error) const;
    bool installed_ = false;
    bool output_chain_ = false;
};

}  // namespace harness
