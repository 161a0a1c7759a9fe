// Binding a service socket to the wildcard address on a fixed port, with the
// hint a refused privileged port needs.
#pragma once

#include <cstdint>

// Binds `fd` to the wildcard address of `family` on `port` (host order). On
// failure prints "Error on binding PROTOCOL [ADDRESS]:PORT (SERVICE): <error>"
// (`protocol` "TCP" or "UDP", `service` what the socket serves) and, when the
// port was refused for want of privilege (EACCES), the line naming the
// capability; returns false.
bool bind_service_port(int fd, int family, uint16_t port, const char *protocol, const char *service);
