// Look-up of the server's address.
#pragma once

#include <sys/socket.h>

#include <string>

// The first address of `family` (AF_INET or AF_INET6) that `name` (a host
// name or address text) has, with the port left 0. False when there is none,
// with the reason in *why: the resolver's text, or for an address of the
// other family, what it is and the option that measures over it.
bool lookup_server(const char *name, int family, sockaddr_storage *server, std::string *why);
