// Look-up of the server's address.
#pragma once

#include <sys/socket.h>

// The first address of `family` (AF_INET or AF_INET6) that `name` (a host
// name or address text) has, with the port left 0. False when there is none,
// so an IPv6 look-up of a name with only IPv4 addresses fails.
bool lookup_server(const char *name, int family, sockaddr_storage *server);
