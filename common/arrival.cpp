#include "common/arrival.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/control_messages.h"
#include "common/socket_options.h"
#include "common/timestamp.h"

namespace {

// The value of a TTL or TOS message: the integer at the start of its data, cut
// to 8 bits, or the one octet where the platform delivers a single octet.
void message_value(const unsigned char *data, std::size_t data_length, uint8_t *value) {
    if (data_length >= sizeof(int)) {
        int number = 0;
        std::memcpy(&number, data, sizeof number);
        *value = static_cast<uint8_t>(number & 0xFF);
    } else if (data_length >= 1) {
        *value = data[0];
    }
}

// SCM_TIMESTAMPNS: only a whole, valid timespec counts.
void receive_time(const unsigned char *data, std::size_t data_length, Arrival *arrival) {
    if (data_length < sizeof(timespec)) {
        return;
    }
    timespec arrived;
    std::memcpy(&arrived, data, sizeof arrived);
    if (arrived.tv_nsec < 0 || arrived.tv_nsec >= static_cast<long>(kNsecPerSec)) {
        return;
    }
    arrival->time = timespec_to_timestamp(arrived);
    arrival->kernel_time = true;
}

void set_ipv4(ArrivalAddress *arrival, in_addr destination) {
    auto &in = reinterpret_cast<sockaddr_in &>(arrival->local);
    std::memset(&arrival->local, 0, sizeof arrival->local);
    in.sin_family = AF_INET;
    in.sin_addr = destination;
    const uint32_t host = ntohl(destination.s_addr);
    if (IN_MULTICAST(host) || host == INADDR_BROADCAST) {
        arrival->unicast = false;
    }
}

// IPv4 broadcasts are recognised by the kernel's choice of a reply source
// (ipi_spec_dst) other than the destination, which only happens for
// non-local destinations.
void ipv4_destination(const unsigned char *data, ArrivalAddress *arrival) {
    in_pktinfo info;
    std::memcpy(&info, data, sizeof info);
    arrival->unicast = true;
    set_ipv4(arrival, info.ipi_addr);
    if (info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr) {
        arrival->unicast = false;  // a subnet broadcast: the kernel picked another source
    }
    arrival->ifindex = static_cast<unsigned>(info.ipi_ifindex);
}

// An IPv4 datagram on a dual-stack socket gives an AF_INET address.
void ipv6_destination(const unsigned char *data, ArrivalAddress *arrival) {
    in6_pktinfo info;
    std::memcpy(&info, data, sizeof info);
    arrival->ifindex = info.ipi6_ifindex;
    if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
        in_addr v4;
        std::memcpy(&v4, info.ipi6_addr.s6_addr + 12, sizeof v4);
        set_ipv4(arrival, v4);
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(arrival->local);
        std::memset(&arrival->local, 0, sizeof arrival->local);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = info.ipi6_addr;
        arrival->unicast = !IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
}

bool is(const cmsghdr &header, int level, int type) { return header.cmsg_level == level && header.cmsg_type == type; }

}  // namespace

bool request_arrival_address(int socket) {
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return false;
    }
    if (!set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
    return bound.ss_family != AF_INET6 || set_int_option(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

Arrival decode_arrival(const unsigned char *control, std::size_t length, ControlWarning *warning) {
    Arrival arrival;
    bool have_ipv4_info = false;
    for_each_control_message(control, length, [&](const cmsghdr &header, const unsigned char *data,
                                                  std::size_t data_length) {
        if (is(header, IPPROTO_IP, IP_TTL) || is(header, IPPROTO_IPV6, IPV6_HOPLIMIT)) {
            message_value(data, data_length, &arrival.ttl);
        } else if (is(header, IPPROTO_IP, IP_TOS) || is(header, IPPROTO_IPV6, IPV6_TCLASS)) {
            // The IPv6 traffic class is the same octet as the IPv4 TOS.
            message_value(data, data_length, &arrival.tos);
        } else if (is(header, SOL_SOCKET, SCM_TIMESTAMPNS)) {
            receive_time(data, data_length, &arrival);
        } else if (is(header, IPPROTO_IP, IP_PKTINFO)) {
            if (data_length >= sizeof(in_pktinfo)) {
                ipv4_destination(data, &arrival.destination);
                have_ipv4_info = true;
            }
        } else if (is(header, IPPROTO_IPV6, IPV6_PKTINFO)) {
            // A dual-stack socket may deliver both for an IPv4 datagram: the
            // IPv4 one names the destination as the sender addressed it.
            if (data_length >= sizeof(in6_pktinfo) && !have_ipv4_info) {
                ipv6_destination(data, &arrival.destination);
            }
        } else if (warning == nullptr || !warning->given) {
            fprintf(stderr, "\tWarning, unexpected data of level %i and type %i\n", header.cmsg_level,
                    header.cmsg_type);
            if (warning != nullptr) {
                warning->given = true;
            }
        }
    });
    return arrival;
}
