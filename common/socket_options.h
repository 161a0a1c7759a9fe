// Options of a UDP test socket: receive timeout, TTL / hop limit and TOS /
// traffic class of the packets it sends, and the control data it delivers.
// Each setter returns whether the socket took every option it sets (errno
// holds the refusal) and prints nothing: the program reports a refusal in its
// own way (the texts are below) and uses the socket anyway.
#pragma once

#include <cstdint>

// One setsockopt with an int value; true when the socket took it (errno kept otherwise).
bool set_int_option(int socket, int level, int option, int value);

// The receive timeout of blocking receives, in whole seconds.
bool set_receive_timeout(int socket, int seconds);

// TTL of sent packets (on AF_INET6 sockets also the unicast hop limit).
bool set_socket_ttl(int socket, uint8_t ip_ttl);

// TOS octet of sent packets (on AF_INET6 sockets also the traffic class).
bool set_socket_tos(int socket, uint8_t ip_tos);

// Asks the socket to deliver the TTL and TOS of each received datagram as
// control data (on AF_INET6 sockets also the hop limit and traffic class).
bool request_ttl_tos(int socket);

// Asks the socket to deliver each datagram's kernel receive time as control
// data (SO_TIMESTAMPNS); without it receives read the clock.
bool request_receive_time(int socket);

// The line a program writes when a socket refuses one of these (no newline).
inline constexpr const char kReceiveTimeoutProblem[] = "[PROBLEM] Cannot set the timeout value for reception.";
inline constexpr const char kTtlProblem[] = "[PROBLEM] Cannot set the TTL value for emission.";
inline constexpr const char kTosProblem[] = "[PROBLEM] Cannot set the TOS value for emission.";
inline constexpr const char kTtlTosControlProblem[] = "[PROBLEM] Cannot ask for the TTL and TOS of received packets.";
inline constexpr const char kReceiveTimeProblem[] =
    "[PROBLEM] Cannot ask for the receive time of packets; the clock is read after each receive.";
