/*
 * Reads a test socket's error queue and turns the ICMP errors found there into IcmpError values,
 * names and log lines. request_icmp_errors has to succeed on the socket first, or the kernel
 * queues no ICMP errors for it. read_error_queue then takes entries one by one, sorts transmit
 * timestamps from ICMP errors, and clears the socket's pending error if an ICMP error was among
 * them. icmp_error_of classifies an entry by type and code, with separate tables for ICMP and
 * ICMPv6 because the two number their messages differently.
 */
#include "common/sender/icmp_errors.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cerrno>

#include "common/address.h"
#include "common/socket_options.h"

namespace {

// RFC 792 and RFC 1812 section 5.2.7.1 codes of Destination Unreachable.
IcmpKind kind_of_icmp(uint8_t type, uint8_t code) {
    // Time Exceeded is one kind whatever its code, so a TTL that ran out and a reassembly that
    // timed out are not told apart here.
    if (type == ICMP_TIME_EXCEEDED) {
        return IcmpKind::kTimeExceeded;
    }
    if (type != ICMP_DEST_UNREACH) {
        return IcmpKind::kOther;
    }
    switch (code) {
    case ICMP_NET_UNREACH:
    case ICMP_NET_UNKNOWN:
    case ICMP_NET_UNR_TOS:
        return IcmpKind::kNetworkUnreachable;
    case ICMP_HOST_UNREACH:
    case ICMP_HOST_UNKNOWN:
    case ICMP_HOST_UNR_TOS:
        return IcmpKind::kHostUnreachable;
    case ICMP_PORT_UNREACH:
        return IcmpKind::kPortUnreachable;
    // ICMP reports a packet that is too big as a code of Destination Unreachable, while ICMPv6 has
    // a message type of its own for it.
    case ICMP_FRAG_NEEDED:
        return IcmpKind::kPacketTooBig;
    case ICMP_NET_ANO:
    case ICMP_HOST_ANO:
    case ICMP_PKT_FILTERED:
        return IcmpKind::kAdministrativelyProhibited;
    // Type 3 code 5 (source route failed) ends here, for example; the caller still has both
    // numbers in the IcmpError.
    default:
        return IcmpKind::kOther;
    }
}

// RFC 4443 sections 3.1 to 3.3.
IcmpKind kind_of_icmp6(uint8_t type, uint8_t code) {
    switch (type) {
    case ICMP6_DST_UNREACH:
        switch (code) {
        case ICMP6_DST_UNREACH_NOROUTE:
            return IcmpKind::kNetworkUnreachable;
        case ICMP6_DST_UNREACH_ADMIN:
        case 5:  // source address failed ingress/egress policy
        case 6:  // reject route to destination
            return IcmpKind::kAdministrativelyProhibited;
        case ICMP6_DST_UNREACH_ADDR:
            return IcmpKind::kHostUnreachable;
        case ICMP6_DST_UNREACH_NOPORT:
            return IcmpKind::kPortUnreachable;
        // Code 2 (beyond scope of source address) is one that lands here.
        default:
            return IcmpKind::kOther;
        }
    case ICMP6_PACKET_TOO_BIG:
        return IcmpKind::kPacketTooBig;
    case ICMP6_TIME_EXCEEDED:
        return IcmpKind::kTimeExceeded;
    default:
        return IcmpKind::kOther;
    }
}

// The text of an address without its port.
std::string host_text(const sockaddr_storage &sa) {
    char text[kAddressTextLength];
    address_text(sa, text);
    return text;
}

}  // namespace

bool request_icmp_errors(int socket, int family) {
    // A refusal of the IPv4 option is final only for a socket that is not AF_INET6. For an
    // AF_INET6 socket the result rests on the IPv6 option below.
    if (!set_int_option(socket, IPPROTO_IP, IP_RECVERR, 1) && family != AF_INET6) {
        return false;
    }
    return family != AF_INET6 || set_int_option(socket, IPPROTO_IPV6, IPV6_RECVERR, 1);
}

// Writes *out only when it returns true, so a caller's value survives an entry that is not an ICMP
// error.
bool icmp_error_of(const ErrorQueueEntry &entry, IcmpError *out) {
    if (!entry.has_report) {
        return false;
    }
    const sock_extended_err &report = entry.report;
    // Transmit timestamps and errors raised by the local host arrive on the same queue with other
    // origins, and their type and code fields would mean nothing in the ICMP tables.
    if (report.ee_origin != SO_EE_ORIGIN_ICMP && report.ee_origin != SO_EE_ORIGIN_ICMP6) {
        return false;
    }
    IcmpError error;
    error.icmpv6 = report.ee_origin == SO_EE_ORIGIN_ICMP6;
    error.type = report.ee_type;
    error.code = report.ee_code;
    error.kind = error.icmpv6 ? kind_of_icmp6(error.type, error.code) : kind_of_icmp(error.type, error.code);
    error.error = static_cast<int>(report.ee_errno);
    error.destination = entry.destination;
    error.offender = entry.offender;
    *out = error;
    return true;
}

ErrorQueueCounts read_error_queue(int socket, std::span<TxTimestamp> times, std::span<IcmpError> errors) {
    ErrorQueueCounts counts;
    // The bound keeps a queue that fills as fast as it is read from holding the caller here. With
    // room for 4 timestamps and 2 errors at most 6 entries are taken; if 5 of them are timestamps,
    // the fifth is dropped. Two empty spans take nothing.
    const std::size_t bound = times.size() + errors.size();
    bool icmp = false;
    ErrorQueueEntry entry;
    for (std::size_t taken = 0; taken < bound && take_error_queue_entry(socket, &entry); ++taken) {
        TxTimestamp time;
        IcmpError error;
        if (tx_timestamp_of(entry, &time)) {
            if (static_cast<std::size_t>(counts.times) < times.size()) {
                times[static_cast<std::size_t>(counts.times++)] = time;
            }
        } else if (icmp_error_of(entry, &error)) {
            // Set even when the span is full, because a dropped ICMP error leaves a pending error
            // on the socket just the same.
            icmp = true;
            if (static_cast<std::size_t>(counts.errors) < errors.size()) {
                errors[static_cast<std::size_t>(counts.errors++)] = error;
            }
        }
    }
    if (icmp) {
        // Reading SO_ERROR clears the pending error (socket(7)).
        int pending = 0;
        socklen_t length = sizeof pending;
        // The read is done for its side effect alone, so neither the value nor the result is
        // looked at.
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length);
    }
    return counts;
}

const char *icmp_kind_name(IcmpKind kind) {
    switch (kind) {
    case IcmpKind::kPortUnreachable:
        return "port_unreachable";
    case IcmpKind::kHostUnreachable:
        return "host_unreachable";
    case IcmpKind::kNetworkUnreachable:
        return "network_unreachable";
    case IcmpKind::kAdministrativelyProhibited:
        return "administratively_prohibited";
    case IcmpKind::kTimeExceeded:
        return "time_exceeded";
    case IcmpKind::kPacketTooBig:
        return "packet_too_big";
    // There is no default label, so a compiler that checks switches over enums can point out a new
    // kind that has no name yet.
    case IcmpKind::kOther:
        break;
    }
    return "other";
}

bool is_icmp_errno(int error) {
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case EOPNOTSUPP:
    case ENOPROTOOPT:
        return true;
    // EAGAIN and EINTR come here, so an empty or interrupted receive is not taken for an ICMP
    // error.
    default:
        return false;
    }
}

std::string icmp_kind_text(const IcmpError &error) {
    switch (error.kind) {
    case IcmpKind::kPortUnreachable:
        return "port unreachable";
    case IcmpKind::kHostUnreachable:
        return "host unreachable";
    case IcmpKind::kNetworkUnreachable:
        return "network unreachable";
    case IcmpKind::kAdministrativelyProhibited:
        return "administratively prohibited";
    case IcmpKind::kTimeExceeded:
        return "time exceeded";
    case IcmpKind::kPacketTooBig:
        return "packet too big";
    case IcmpKind::kOther:
        break;
    }
    // Both fields are uint8_t and are promoted to int for to_string, so they print as numbers, as
    // in "type 3 code 5".
    return "type " + std::to_string(error.type) + " code " + std::to_string(error.code);
}

std::string icmp_error_line(const IcmpError &error) {
    std::string line = host_text(error.destination);
    line += " port ";
    // The port is held in network order, hence the ntohs.
    line += std::to_string(ntohs(address_port(error.destination)));
    line += ": ";
    line += icmp_kind_text(error);
    // A port unreachable normally comes from the destination itself, and naming the same host
    // twice would add nothing. An AF_UNSPEC offender has no address to print.
    if (error.offender.ss_family != AF_UNSPEC && !same_host(error.offender, error.destination)) {
        line += ", reported by ";
        line += host_text(error.offender);
    }
    line += error.icmpv6 ? " (ICMPv6)" : " (ICMP)";
    return line;
}
