// The life of a client-table slot: placing a connection, the one opener and
// one closer of its test sockets (they watch, unwatch and count used_sockets),
// the end of a session with its forward-loss line, the return to the
// configured state and the release.
#pragma once

#include <sys/socket.h>

#include "common/address.h"
#include "common/unique_fd.h"
#include "server/client_table.h"

struct ServerState;

// Index of the first kOffline record among the first max_clients, or -1.
int find_empty_client(const Slot *clients, int max_clients);

// Puts connection `fd` into slot `index` in `status`: the slot owns and
// watches it, used_sockets counts it, SERVWAIT starts. (Tests and fuzz
// targets set up a slot in any state this way.)
void place_connection(ServerState &state, int index, unique_fd fd, const sockaddr_storage &peer,
                      ClientStatus status);

// Records a bound test socket as the slot's next session (index sess_no, whole
// record reset) and counts it. Returns the session.
TestSession &adopt_test_socket(ServerState &state, Slot *client, unique_fd socket);

// StartSessions: every open session's socket is watched; REFWAIT starts.
void watch_test_sockets(ServerState &state, Slot *client);

// Closes session j's test socket: unwatched, closed, uncounted.
void close_test_socket(ServerState &state, Slot *client, int j);

// How a session's results are to be read.
enum class SessionEnd {
    kValid,
    kInvalid,  // a miscounted StopSessions (RFC 5357 section 3.8): marked so
};

// Closes session j's test socket and prints the line naming the session
// (sender, SID, mode), then its forward-loss line.
void end_test_session(ServerState &state, Slot *client, int j, SessionEnd end = SessionEnd::kValid);

// Ends every open session of the slot in index order, each with its line,
// and returns the slot to the configured state.
void end_all_sessions(ServerState &state, Slot *client);

// kConfigured with no stop time and no sessions; SERVWAIT counts from now.
void back_to_configured(ServerState &state, Slot *client);

// Releases a slot: closes the control connection and every open test socket
// (started sessions print their forward-loss line) and resets the record,
// which wipes its keys.
void cleanup_client(ServerState &state, Slot *client);

// Releases every slot in use, in slot order (the clean stop), then prints
// the count of connections turned away for want of a slot.
void release_all(ServerState &state);

// The control peer's address as text (formatted only where a line needs it).
void client_address_text(const Slot &client, char (&text)[kAddressTextLength]);
