// A TWAMP server written for the client's tests: it listens on TCP 862 of a
// loopback address, plays a script (greeting, ServerStart, AcceptSessions,
// the fate of each test packet) and records every octet the client sends.
#pragma once

#include <sys/socket.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/twamp.h"
#include "common/unique_fd.h"

namespace scripted {

// What happens to a test packet, by its sender sequence number.
enum class Fate {
    kReflect,
    kLoseForward,     // never reaches the reflector: no reflector number used
    kLoseBackward,    // reflected (a reflector number used), the reflection lost
    kLate,            // reflected after the client gave up: just before the next packet's reflection
    kWrongPortFirst,  // first reflected from another port, then from the session's port
    kDuplicate,       // the reflection arrives twice
    kEmptyFirst,      // an empty datagram from the session's port, then the reflection
    kStopClient,      // the client is stopped (SIGSTOP) while its reflection arrives, resumed after kClientStop
};

inline constexpr std::chrono::milliseconds kClientStop{200};

// A control step at which the server falls silent: it sends nothing more and
// waits for the client to close the connection.
enum class SilentAt { kNever, kGreeting, kServerStart, kAcceptSession, kStartAck };

struct Script {
    int family = AF_INET;
    uint32_t modes = kModeUnauthenticated;
    std::size_t greeting_length = sizeof(ServerGreeting);  // shorter: cut, then the connection closes
    std::vector<std::size_t> greeting_chunks = {};             // pieces the greeting goes out in
    bool close_after_greeting = false;
    uint8_t start_accept = kOK;
    bool close_after_start = false;
    std::vector<uint8_t> session_accepts = {}; // Accept of each AcceptSession in turn; missing ones are kOK
    bool split_accept = false;             // each AcceptSession in two pieces
    std::optional<uint8_t> start_ack = kOK;       // Accept of the StartACK; none: no StartACK at all
    std::vector<std::size_t> start_ack_pieces = {};  // pieces the StartACK goes out in
    std::chrono::milliseconds start_ack_delay{0};    // from the StartSessions to the StartACK
    uint16_t server_octets = 0;            // ServerOctets, host order
    bool reflects_octets = true;           // reflect-octets mode: the sender's octets come back (RFC 6038)
    std::vector<Fate> fates = {};              // missing ones are kReflect
    std::vector<uint32_t> added_delay_sec = {};// moves each reflection's sender_time back by this
    SilentAt silent_at = SilentAt::kNever;
    std::vector<uint8_t> greeting_octets = {};  // non-empty: sent instead of the greeting, then silence
    std::size_t close_after_packets = 0;     // non-zero: the control connection closes after that many test packets
    bool close_after_start_ack = false;      // the control connection closes right after the StartACK
    std::vector<uint32_t> hold_msec = {};    // by sender number: the reflection goes out this much later
};

struct TestPacket {
    uint16_t session_port;  // the server test port it reached
    uint16_t source_port;
    std::vector<uint8_t> octets;
};

// Everything the client sent, in order.
struct Record {
    bool got_setup = false;
    SetUpResponse setup = {};
    std::vector<RequestSession> requests;
    std::vector<uint16_t> session_ports;  // server test port of each accepted session
    bool got_start = false;
    StartSessions start = {};
    // When the StartSessions came, the StartACK went out and the first test
    // packet came (steady clock; a default value: never).
    std::chrono::steady_clock::time_point start_at{};
    std::chrono::steady_clock::time_point start_ack_at{};
    std::chrono::steady_clock::time_point first_packet_at{};
    bool got_stop = false;
    StopSessions stop = {};
    std::vector<TestPacket> packets;
    std::string trouble;  // what went wrong on the server's side, if anything
};

class ScriptedServer {
public:
    ScriptedServer() = default;
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;
    ~ScriptedServer();

    // Listens on 127.0.0.1:862 or [::1]:862 and plays the script on the
    // first connection, in a thread of its own.
    bool start(const Script &script, std::string *error);

    // The running client's pid, for the kStopClient fate.
    void set_client_pid(pid_t pid) { client_pid_ = pid; }

    // Waits (bounded) for the client to close the connection; the record.
    const Record &finish();

private:
    void play();

    Script script_;
    unique_fd listener_;
    std::thread thread_;
    Record record_;
    std::atomic<pid_t> client_pid_{-1};
};

}  // namespace scripted
