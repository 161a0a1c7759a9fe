/*
 * Holds the server's settings as file-local variables behind plain getters and setters. Nothing
 * here locks or checks a value, so the setters have to be done before any other thread reads, and
 * range checks belong to the caller. port_max has no setter of its own because it is derived from
 * port_min.
 */
#include "server/settings.h"

#include <sys/socket.h>

#include "common/twamp.h"

namespace {

bool g_verbose = false;
int g_port_min = kDefaultPortMin;
int g_port_max = kDefaultPortMin + kTestPortRange;
uint32_t g_authmode = kModeUnauthenticated;
uint16_t g_servo = 0;
int g_socket_family = AF_INET;
int g_max_connections = kDefaultMaxConnections;
int g_max_sessions = kDefaultMaxSessions;
int g_used_socket_limit = kDefaultUsedSocketLimit;

}  // namespace

bool verbose_output() { return g_verbose; }
int port_min() { return g_port_min; }
int port_max() { return g_port_max; }
uint32_t authmode() { return g_authmode; }
uint16_t servo() { return g_servo; }
int socket_family() { return g_socket_family; }
int max_connections() { return g_max_connections; }
int max_sessions() { return g_max_sessions; }
int used_socket_limit() { return g_used_socket_limit; }

void set_verbose_output(bool value) { g_verbose = value; }
// Moves both ends of the range together: 30000 gives a port_max of 31000, which is itself outside
// the range.
void set_port_min(int value) {
    g_port_min = value;
    g_port_max = value + kTestPortRange;
}
void set_authmode(uint32_t value) { g_authmode = value; }
void set_servo(uint16_t value) { g_servo = value; }
void set_socket_family(int family) { g_socket_family = family; }
void set_max_connections(int count) { g_max_connections = count; }
void set_max_sessions(int count) { g_max_sessions = count; }
void set_used_socket_limit(int count) { g_used_socket_limit = count; }

// A new setting needs its default restored here too, or its value survives into the next parse.
void reset_settings() {
    set_port_min(kDefaultPortMin);
    g_authmode = kModeUnauthenticated;
    g_servo = 0;
    g_socket_family = AF_INET;
    g_verbose = false;
    g_max_connections = kDefaultMaxConnections;
    g_max_sessions = kDefaultMaxSessions;
    g_used_socket_limit = kDefaultUsedSocketLimit;
}
