// The server's settings: defaults at start, written only while the command
// line is parsed, read-only afterwards.
#pragma once

#include <cstdint>

inline constexpr int kDefaultPortMin = 20000;
inline constexpr int kTestPortRange = 1000;  // test ports drawn: port_min to port_min + 999
inline constexpr int kDefaultMaxConnections = 10;
inline constexpr int kDefaultMaxSessions = 10;
// Sessions are refused while more sockets than this are in use, unless
// --max-connections or --max-sessions raised the limits (then the
// descriptor limit bounds them).
inline constexpr int kDefaultUsedSocketLimit = 63;
// --max-connections times --max-sessions at most: the table's session
// records are made at the start (and numbered for the io_uring engine).
inline constexpr long kMostTableSessions = 1L << 20;

// -v: protocol traces, per-packet lines and the every-ten loss lines.
bool verbose_output();
// Lowest port of the range drawn when a requested test port cannot be bound.
int port_min();
// Always port_min() + 1000: the first port above the range.
int port_max();
// The mode bits offered in every ServerGreeting.
uint32_t authmode();
// The two server octets returned in reflect-octets mode (host order).
uint16_t servo();
// AF_INET or AF_INET6: listening socket, test sockets and address texts.
int socket_family();
// Control connections served at once (--max-connections); one more is
// greeted with no mode and closed.
int max_connections();
// Test sessions admitted per control connection (--max-sessions).
int max_sessions();
// Sessions are refused while used_sockets is above this.
int used_socket_limit();

// Writers, used by parse_options only.
void set_verbose_output(bool value);
void set_port_min(int value);  // also sets port_max
void set_authmode(uint32_t value);
void set_servo(uint16_t value);
void set_socket_family(int family);
void set_max_connections(int count);
void set_max_sessions(int count);
void set_used_socket_limit(int count);

// Back to the defaults (and verbose to 0), so the parser can run again.
void reset_settings();
