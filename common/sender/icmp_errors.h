// The ICMP errors a sender's test packets draw (RFC 792 Destination
// Unreachable and Time Exceeded, RFC 4443 their ICMPv6 forms), read from the
// test socket's error queue beside the kernel's transmit timestamps and told
// apart from them by the entry's origin (ip(7) IP_RECVERR, ipv6(7)
// IPV6_RECVERR).
//
// With IP_RECVERR the kernel also keeps the error as the socket's pending
// error: the next plain receive, or the next send, fails once with it
// (ECONNREFUSED for a port unreachable). read_error_queue takes that pending
// error with the entries; a receive that still fails with it (an error that
// came between the two) means nothing received, not a broken socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/tx_timestamps.h"

enum class IcmpKind : uint8_t {
    kPortUnreachable,
    kHostUnreachable,
    kNetworkUnreachable,
    kAdministrativelyProhibited,
    kTimeExceeded,
    kPacketTooBig,  // fragmentation needed (ICMP) or packet too big (ICMPv6)
    kOther,         // another unreachable code or type: see type and code
};
inline constexpr std::size_t kIcmpKinds = static_cast<std::size_t>(IcmpKind::kOther) + 1;

// "port_unreachable", ..., "other": the kind's name as a JSON member.
const char *icmp_kind_name(IcmpKind kind);

// True for the errno a queued ICMP error leaves as a socket's pending error
// (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EMSGSIZE, ...): a send or receive
// that fails with one failed because of an earlier packet's error.
bool is_icmp_errno(int error);

struct IcmpError {
    IcmpKind kind = IcmpKind::kOther;
    bool icmpv6 = false;
    uint8_t type = 0;                  // as the error message carried them
    uint8_t code = 0;
    int error = 0;                     // the errno the kernel gives it (ECONNREFUSED, EHOSTUNREACH, ...)
    sockaddr_storage destination = {};  // where the packet that drew it was going, port included
    sockaddr_storage offender = {};     // the node that sent the error; AF_UNSPEC when unknown
};

// Asks the kernel to queue the ICMP errors of the socket's datagrams: IP_RECVERR,
// and for an AF_INET6 socket IPV6_RECVERR too (IPv4-mapped peers report
// through the IPv4 option). False, errno kept, when the kernel refuses one.
bool request_icmp_errors(int socket, int family);

// The ICMP error an error-queue entry carries, if it is one.
bool icmp_error_of(const ErrorQueueEntry &entry, IcmpError *out);

struct ErrorQueueCounts {
    int times = 0;   // stored in `times`
    int errors = 0;  // stored in `errors`
};

// Takes what waits on the error queue without blocking: at most
// times.size() + errors.size() entries, the transmit timestamps into
// `times` and the ICMP errors into `errors` in the order they came (an
// entry whose span is full is taken and dropped; others are skipped). When
// an ICMP error was taken, the socket's pending error goes with it.
ErrorQueueCounts read_error_queue(int socket, std::span<TxTimestamp> times, std::span<IcmpError> errors);

// "port unreachable", "host unreachable", "network unreachable",
// "administratively prohibited", "time exceeded", "packet too big", or for
// kOther "type T code C".
std::string icmp_kind_text(const IcmpError &error);

// "198.18.0.2 port 862: port unreachable (ICMP)" for the packet's
// destination; "(ICMPv6)" for the IPv6 form, and ", reported by ADDRESS"
// before the parenthesis when a node on the path other than the
// destination sent it.
std::string icmp_error_line(const IcmpError &error);
