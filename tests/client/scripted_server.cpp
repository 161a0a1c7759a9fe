/*
 * Plays the server side of TWAMP for a single client, on loopback and in a thread of its own.
 * play() accepts one control connection, goes through greeting, setup and server start, and then
 * loops over the control connection and one UDP socket per accepted session, answering messages
 * and test packets as the script says. The script can fall silent, cut a message short or close at
 * given steps. What the client sent is gathered in the record, which has no lock: read it through
 * finish(), which joins the thread first.
 */
#include "tests/client/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "common/address.h"
#include "common/security/packet_auth.h"
#include "common/timestamp.h"
#include "tests/common/address_from_text.h"
#include "tests/harness/program_run.h"

namespace scripted {

namespace {

// The error estimate this scripted peer claims for its own clock.
constexpr uint16_t kScriptedErrorEstimate = 0x8001;

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kScriptLimit = 40s;  // every script ends well within this
// Without a pause TCP could join the pieces again, and the client would not have to cope with a
// partial read.
constexpr auto kPiecePause = 20ms;  // between the pieces of a split message

// Binds to port 0, so the kernel picks a free port, which is read back with getsockname. On
// failure the returned descriptor is invalid and *port is left untouched.
unique_fd udp_socket(int family, uint16_t *port) {
    unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = loopback_address(family, 0);
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&address), address_length(family)) != 0) {
        return unique_fd();
    }
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address_port(address));
    return fd;
}

// False once the deadline has passed or less than 1 ms is left. A closed connection counts as
// readable, so callers learn of the close from recv returning 0.
bool wait_readable(int fd, steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    return left.count() > 0 && poll(&ready, 1, static_cast<int>(left.count())) == 1;
}

// Reads exactly `length` octets before the deadline.
bool read_exactly(int fd, void *buffer, std::size_t length, steady_clock::time_point deadline) {
    auto *octets = static_cast<uint8_t *>(buffer);
    std::size_t got = 0;
    while (got < length) {
        if (!wait_readable(fd, deadline)) {
            return false;
        }
        // TCP may deliver fewer octets than asked for, hence the loop; a close or an error partway
        // makes the whole read fail.
        const ssize_t n = recv(fd, octets + got, length - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends `length` octets in the given pieces (the rest in one last piece).
void send_in_pieces(int fd, const void *buffer, std::size_t length, const std::vector<std::size_t> &pieces) {
    const auto *octets = static_cast<const uint8_t *>(buffer);
    std::size_t sent = 0;
    for (std::size_t piece : pieces) {
        // A piece that would reach the end is left to the last send, which therefore always has
        // something to carry. With length 48 and pieces {3}, 3 octets go out, then a pause, then
        // 45.
        if (sent + piece >= length) {
            break;
        }
        // If the client has already closed, a plain send would raise SIGPIPE and end the whole
        // test program.
        send(fd, octets + sent, piece, MSG_NOSIGNAL);
        sent += piece;
        std::this_thread::sleep_for(kPiecePause);
    }
    send(fd, octets + sent, length - sent, MSG_NOSIGNAL);
}

// Silence: nothing more is sent; the script ends when the client closes.
void wait_for_close(int fd, steady_clock::time_point deadline) {
    uint8_t octets[512];
    // Incoming octets are read and dropped, since only a close, an error or the deadline ends the
    // wait.
    while (wait_readable(fd, deadline) && recv(fd, octets, sizeof octets, 0) > 0) {
    }
}

// A reflection held back until `due`.
struct Held {
    steady_clock::time_point due;
    // Borrowed from a TestSession, which stays in the session map until play() returns, so the
    // descriptor is still open when the reflection falls due.
    int fd;
    ReflectorUPacket packet;
    std::size_t length;
    sockaddr_storage to;
    socklen_t to_length;
};

// State of one accepted session. It owns its socket, and numbering starts at 0 for each session.
struct TestSession {
    unique_fd fd;
    uint16_t port = 0;
    uint32_t next_number = 0;  // reflector sequence number
    // A reflection with fate kLate, kept until the session's next packet that is not lost forward;
    // if none comes, it is not sent.
    std::optional<ReflectorUPacket> late;
    sockaddr_storage late_to = {};
    std::size_t late_length = 0;
};

}  // namespace

// There is no stop flag, so this waits until the client closes or the script's time limit is
// reached.
ScriptedServer::~ScriptedServer() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ScriptedServer::start(const Script &script, std::string *error) {
    script_ = script;
    listener_.reset(socket(script.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_storage address = loopback_address(script.family, kTwampControlPort);
    // SO_REUSEADDR lets the next script bind the fixed port while connections of an earlier one
    // are still in TIME_WAIT.
    if (!listener_.valid() || setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), address_length(script.family)) != 0 ||
        listen(listener_.get(), 4) != 0) {
        *error = std::string("scripted server on port 862: ") + strerror(errno);
        return false;
    }
    // The socket is already listening, so a client may connect as soon as start() returns true,
    // even before the thread first runs.
    thread_ = std::thread([this] { play(); });
    return true;
}

const Record &ScriptedServer::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return record_;
}

void ScriptedServer::play() {
    const auto deadline = steady_clock::now() + kScriptLimit;
    if (!wait_readable(listener_.get(), deadline)) {
        record_.trouble = "no connection";
        return;
    }
    unique_fd control(accept(listener_.get(), nullptr, nullptr));
    // One connection is all a script serves. Closing the listener here frees the port and has
    // further connection attempts refused.
    listener_.reset();

    // Sends the script's raw octets, possibly none, in place of a greeting, and from then on only
    // waits for the client to give up.
    if (script_.silent_at == SilentAt::kGreeting || !script_.greeting_octets.empty()) {
        send(control.get(), script_.greeting_octets.data(), script_.greeting_octets.size(), MSG_NOSIGNAL);
        wait_for_close(control.get(), deadline);
        return;
    }
    ServerGreeting greeting = {};
    greeting.Modes = htonl(script_.modes);
    greeting.Count = htonl(1024);
    send_in_pieces(control.get(), &greeting, script_.greeting_length, script_.greeting_chunks);
    // A greeting cut short cannot be followed by a setup exchange; returning closes the
    // connection, so the client sees it end in the middle of the message.
    if (script_.close_after_greeting || script_.greeting_length < sizeof greeting) {
        return;
    }
    if (!read_exactly(control.get(), &record_.setup, sizeof record_.setup, deadline)) {
        return;  // the client gave up (for instance: no usable mode)
    }
    record_.got_setup = true;
    if (script_.silent_at == SilentAt::kServerStart) {
        wait_for_close(control.get(), deadline);
        return;
    }
    ServerStart start = {};
    start.Accept = script_.start_accept;
    start.StartTime = get_timestamp();
    send(control.get(), &start, sizeof start, MSG_NOSIGNAL);
    if (script_.start_accept != kOK || script_.close_after_start) {
        return;
    }

    // The key is the descriptor that poll reports, which leads straight back to the session.
    // Entries are not removed, so at() below finds each one.
    std::map<int, TestSession> sessions;  // by descriptor
    std::vector<uint8_t> pending;         // control octets not yet served
    uint16_t wrong_port = 0;
    // Its port belongs to no accepted session, so reflections sent from it reach the client from
    // an unexpected source. It is not polled.
    unique_fd wrong(udp_socket(script_.family, &wrong_port));
    std::vector<Held> held;
    while (steady_clock::now() < deadline) {
        for (auto it = held.begin(); it != held.end();) {
            if (it->due <= steady_clock::now()) {
                // The send time is taken now while the receive time stays that of the arrival, so
                // the hold shows up as time spent in the reflector and not as network delay.
                it->packet.time = get_timestamp();
                sendto(it->fd, &it->packet, it->length, 0, reinterpret_cast<sockaddr *>(&it->to), it->to_length);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        // Rebuilt on each round because sessions may have been added; index 0 is the control
        // connection, the test sockets follow.
        std::vector<pollfd> ready = {{control.get(), POLLIN, 0}};
        for (const auto &[fd, session] : sessions) {
            ready.push_back({fd, POLLIN, 0});
        }
        // While something is held, poll wakes after 1 ms, so a due reflection leaves about that
        // much late at most when nothing else is going on; otherwise 100 ms is enough.
        if (poll(ready.data(), ready.size(), held.empty() ? 100 : 1) <= 0) {
            continue;
        }
        if (ready[0].revents != 0) {
            uint8_t octets[512];
            const ssize_t n = recv(control.get(), octets, sizeof octets, 0);
            if (n <= 0) {
                return;  // the client closed: the script is over
            }
            pending.insert(pending.end(), octets, octets + n);
        }
        // Serve the whole control messages received so far.
        for (;;) {
            if (pending.empty()) {
                break;
            }
            // The first octet tells the command. StartSessions and StopSessions are both 32 octets
            // long, so one size serves for either.
            const std::size_t need = pending[0] == kRequestTWSession ? sizeof(RequestSession) : sizeof(StopSessions);
            if (pending.size() < need) {
                break;
            }
            if (pending[0] == kRequestTWSession && script_.silent_at == SilentAt::kAcceptSession) {
                // An empty entry still shows in the record that a request arrived, though its
                // contents are not kept.
                record_.requests.emplace_back();
                wait_for_close(control.get(), deadline);
                return;
            }
            if (pending[0] == kStartSessions && script_.silent_at == SilentAt::kStartAck) {
                record_.got_start = true;
                // The StopSessions the client sends before it closes.
                StopSessions stop{};
                if (read_exactly(control.get(), &stop, sizeof stop, deadline)) {
                    record_.stop = stop;
                    record_.got_stop = true;
                }
                wait_for_close(control.get(), deadline);
                return;
            }
            if (pending[0] == kRequestTWSession) {
                RequestSession req;
                std::memcpy(&req, pending.data(), sizeof req);
                // Taken before the push, so the first request has index 0 in session_accepts;
                // requests beyond that list are accepted.
                const std::size_t number = record_.requests.size();
                record_.requests.push_back(req);
                AcceptSession acc = {};
                acc.Accept = number < script_.session_accepts.size() ? script_.session_accepts[number] : uint8_t{kOK};
                TestSession session;
                // A refused request gets no socket, and the port in its answer stays 0.
                if (acc.Accept == kOK) {
                    session.fd = udp_socket(script_.family, &session.port);
                    acc.Port = htons(session.port);
                    for (std::size_t i = 0; i < sizeof acc.SID; ++i) {
                        acc.SID[i] = static_cast<uint8_t>(0xA0 + i);
                    }
                    acc.ReflectedOctets = req.OctetsToBeReflected;
                    acc.ServerOctets = htons(script_.server_octets);
                    record_.session_ports.push_back(session.port);
                    // Read before the move, which takes the descriptor away from the local
                    // session.
                    const int fd = session.fd.get();
                    sessions.emplace(fd, std::move(session));
                }
                send_in_pieces(control.get(), &acc, sizeof acc,
                               script_.split_accept ? std::vector<std::size_t>{3} : std::vector<std::size_t>{});
            } else if (pending[0] == kStartSessions) {
                std::memcpy(&record_.start, pending.data(), sizeof record_.start);
                record_.got_start = true;
                record_.start_at = steady_clock::now();
                if (script_.start_ack) {
                    // The whole thread sleeps, so test packets sent before the acknowledgement
                    // wait in their sockets and are served afterwards.
                    std::this_thread::sleep_for(script_.start_ack_delay);
                    StartACK ack = {};
                    ack.Accept = *script_.start_ack;
                    record_.start_ack_at = steady_clock::now();
                    send_in_pieces(control.get(), &ack, sizeof ack, script_.start_ack_pieces);
                    if (script_.close_after_start_ack) {
                        return;  // before any test packet is answered
                    }
                }
            } else {
                std::memcpy(&record_.stop, pending.data(), sizeof record_.stop);
                // The loop goes on after a stop, so held reflections can still go out; the client
                // closing the connection is what ends the script.
                record_.got_stop = true;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
        }

        // The list dates from before the control messages were served, so sessions accepted in
        // this round are first polled in the next.
        for (std::size_t r = 1; r < ready.size(); ++r) {
            if (ready[r].revents == 0) {
                continue;
            }
            TestSession &session = sessions.at(ready[r].fd);
            uint8_t octets[kMaxTestPacket];
            sockaddr_storage from = {};
            socklen_t from_length = sizeof from;
            const ssize_t n = recvfrom(session.fd.get(), octets, sizeof octets, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_length);
            // Taken directly after the read, so that the work below does not count towards the
            // forward delay.
            const TWAMPTimestamp received_at = get_timestamp();
            if (n < static_cast<ssize_t>(kSenderHeaderLength)) {
                continue;
            }
            if (record_.packets.empty()) {
                record_.first_packet_at = steady_clock::now();
            }
            // All sessions share this list, and packets the script is about to lose are in it too.
            record_.packets.push_back({session.port, ntohs(address_port(from)), std::vector<uint8_t>(octets, octets + n)});
            SenderUPacket sent;
            std::memcpy(&sent, octets, sizeof sent);
            const uint32_t seq = ntohl(sent.seq_number);
            const Fate fate = seq < script_.fates.size() ? script_.fates[seq] : Fate::kReflect;
            if (fate == Fate::kLoseForward) {
                continue;
            }
            ReflectorUPacket reflection = {};
            // The number is used up even if the reflection is then lost or held, whereas a packet
            // lost forward leaves the count alone. If packet 1 of 0, 1, 2 is lost backward, the
            // client sees numbers 0 and 2; if lost forward, 0 and 1.
            reflection.seq_number = htonl(session.next_number++);
            reflection.error_estimate = htons(kScriptedErrorEstimate);
            reflection.receive_time = received_at;
            reflection.sender_seq_number = sent.seq_number;
            reflection.sender_time = sent.time;
            if (seq < script_.added_delay_sec.size()) {
                // Moving the echoed send time back by 3 s makes a round trip computed from it 3 s
                // longer, without the test having to wait.
                reflection.sender_time.integer = htonl(ntohl(sent.time.integer) - script_.added_delay_sec[seq]);
            }
            reflection.sender_error_estimate = sent.error_estimate;
            reflection.sender_ttl = 64;
            const auto length = static_cast<std::size_t>(n);
            const uint32_t mode = ntohl(record_.setup.Mode);
            if ((mode & kModeReflectOctets) != 0 && script_.reflects_octets) {
                const TestPacketLayout layout = test_packet_layout(mode);
                const std::size_t from = layout.sender_header + layout.symmetric_offset;
                constexpr std::size_t kReflected = 2;  // the Length of padding to reflect the client asks for
                // A packet too short to hold the padding to reflect is answered without it, which
                // keeps the copy inside the received octets.
                if (length >= from + kReflected) {
                    std::memcpy(reinterpret_cast<uint8_t *>(&reflection) + layout.reflected_at, octets + from,
                                kReflected);
                }
            }
            // Takes the packet by value and stamps the copy, so two sends of one reflection share
            // the sequence number but have send times of their own.
            auto reflect = [&](int fd, ReflectorUPacket packet, std::size_t size) {
                packet.time = get_timestamp();
                sendto(fd, &packet, size, 0, reinterpret_cast<sockaddr *>(&from), from_length);
            };
            // Goes out ahead of the answer to the current packet, even if that answer is itself
            // lost backward, held or late.
            if (session.late) {
                reflect(session.fd.get(), *session.late, session.late_length);
                session.late.reset();
            }
            // Only a plain reflection can be held. Its number is already fixed, so later packets
            // may overtake it and reach the client with higher numbers first.
            if (seq < script_.hold_msec.size() && script_.hold_msec[seq] != 0 && fate == Fate::kReflect) {
                held.push_back({steady_clock::now() + std::chrono::milliseconds(script_.hold_msec[seq]),
                                session.fd.get(), reflection, length, from, from_length});
                continue;
            }
            switch (fate) {
            case Fate::kLoseForward:
            case Fate::kLoseBackward:
                break;
            case Fate::kReflect:
                reflect(session.fd.get(), reflection, length);
                break;
            case Fate::kLate:
                session.late = reflection;
                session.late_length = length;
                break;
            // Uses two numbers: with the count at 4, number 4 comes from the wrong port and 5 from
            // the right one, so a client that drops the first sees a jump.
            case Fate::kWrongPortFirst:
                reflect(wrong.get(), reflection, length);
                reflection.seq_number = htonl(session.next_number++);
                reflect(session.fd.get(), reflection, length);
                break;
            case Fate::kDuplicate:
                reflect(session.fd.get(), reflection, length);
                reflect(session.fd.get(), reflection, length);
                break;
            case Fate::kStopClient: {
                // Read once, so the check and both signals concern the same process; kill with 0
                // or a negative value would address process groups instead.
                const pid_t pid = client_pid_;
                if (pid <= 0 || !harness::stop_process(pid)) {
                    record_.trouble = "could not stop the client";
                    return;
                }
                // Sent while the client is stopped, so the reflection waits in its socket until
                // SIGCONT and is read long after it arrived.
                reflect(session.fd.get(), reflection, length);
                std::this_thread::sleep_for(kClientStop);
                kill(pid, SIGCONT);
                break;
            }
            case Fate::kEmptyFirst:
                // UDP delivers a datagram of zero octets as such, so the client's receive returns
                // 0 here, which does not mean the peer has closed. It uses no number of its own.
                sendto(session.fd.get(), &reflection, 0, 0, reinterpret_cast<sockaddr *>(&from), from_length);
                reflect(session.fd.get(), reflection, length);
                break;
            }
            // Counts packets over all sessions, with an exact match. One lost forward or held is
            // counted but skips this test, so the packet that completes the count must not be one
            // of those.
            if (script_.close_after_packets != 0 && record_.packets.size() == script_.close_after_packets) {
                return;  // the control connection closes mid-test
            }
        }
    }
    // Reached only when the deadline passes inside the loop; a client that closes makes play()
    // return earlier.
    record_.trouble = "the script ran out of time";
}

}  // namespace scripted
