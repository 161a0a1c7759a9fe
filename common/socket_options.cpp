/*
 * Sets UDP socket options through setsockopt and reports success as one bool per setter. The TTL,
 * TOS and control-data setters apply the IPv4-level option first, then ask the kernel for the
 * socket's domain and add the IPv6 counterpart on AF_INET6. Each of these setters gathers its
 * results in a local Outcome, so nothing is shared between calls.
 */
#include "common/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace {

bool is_ipv6_socket(int socket) {
    int domain = 0;
    socklen_t len = sizeof domain;
    return getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6;
}

// Keeps the first refusal's errno while the later options are still tried.
class Outcome {
public:
    // Reads errno, so it must run directly after the option call whose result it is given, before
    // another call can overwrite it.
    void take(bool ok) {
        if (!ok && ok_) {
            ok_ = false;
            errno_ = errno;
        }
    }
    // Puts the first refusal's errno back, since a later setsockopt or the getsockopt in
    // is_ipv6_socket may have replaced it.
    bool result() const {
        if (!ok_) {
            errno = errno_;
        }
        return ok_;
    }

private:
    bool ok_ = true;
    int errno_ = 0;
};

}  // namespace

// The IPv6-level options take an int; the kernel refuses a one-octet value.
bool set_int_option(int socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof value) == 0;
}

// Zero seconds means no timeout: a blocking receive then waits indefinitely.
bool set_receive_timeout(int socket, int seconds) {
    struct timeval timeout;
    timeout.tv_sec = seconds;
    timeout.tv_usec = 0;
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool set_socket_ttl(int socket, uint8_t ip_ttl) {
    Outcome outcome;
    // IPv4-level TTL, also on AF_INET6 sockets: it serves IPv4-mapped traffic.
    outcome.take(setsockopt(socket, IPPROTO_IP, IP_TTL, &ip_ttl, 1) == 0);
    // If the domain query fails, the socket counts as not IPv6 and the result rests on the IPv4
    // option alone.
    if (is_ipv6_socket(socket)) {
        outcome.take(set_int_option(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ip_ttl));
    }
    return outcome.result();
}

bool set_socket_tos(int socket, uint8_t ip_tos) {
    Outcome outcome;
    outcome.take(setsockopt(socket, IPPROTO_IP, IP_TOS, &ip_tos, 1) == 0);
    if (is_ipv6_socket(socket)) {
        outcome.take(set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, ip_tos));
    }
    return outcome.result();
}

bool request_ttl_tos(int socket) {
    Outcome outcome;
    outcome.take(set_int_option(socket, IPPROTO_IP, IP_RECVTTL, 1));
    outcome.take(set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1));
    if (is_ipv6_socket(socket)) {
        outcome.take(set_int_option(socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1));
        outcome.take(set_int_option(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, 1));
    }
    return outcome.result();
}

bool request_receive_time(int socket) { return set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1); }
