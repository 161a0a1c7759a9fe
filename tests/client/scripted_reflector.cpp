/*
 * Plays a STAMP reflector on a loopback UDP socket, in a thread of its own. start() binds the
 * socket and launches play(), which takes one datagram at a time, records it, looks up its fate by
 * sender sequence number, and builds and sends the reply that the script asks for. finish() raises
 * the stop flag and joins the thread; the recorded requests have no lock, so they may be read only
 * after that join.
 */
#include "tests/client/scripted_reflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "common/address.h"
#include "common/datagram_receipt.h"
#include "common/socket_options.h"
#include "common/stamp.h"
#include "common/stamp_tlv.h"
#include "common/timestamp.h"
#include "tests/common/address_from_text.h"

namespace scripted {

namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReflectorLimit = 40s;
constexpr uint16_t kNtpErrorEstimate = 0x8001;  // S, NTP, 2^-32 s
constexpr uint16_t kPtpErrorEstimate = 0xC001;  // S, Z (PTP), 2^-32 s
// PTP timestamps count TAI seconds, which run 37 ahead of the UTC that CLOCK_REALTIME gives.
constexpr uint32_t kTaiMinusUtcSec = 37;
constexpr uint32_t kPtpReceiveNsec = 999900000;  // 100 us before a second ends
constexpr uint32_t kPtpSendNsec = 150000;        // 150 us into the next one
// 100000 ns to the end of the second plus 150000 ns into the next make 250000 ns, or 0.25 ms.
static_assert(1000000000 - kPtpReceiveNsec + kPtpSendNsec == static_cast<uint32_t>(kPtpHoldingMsec * 1e6));

// The reflector's receive and send times of a PTP-format reply (network
// order): seconds since 1970 TAI and nanoseconds.
void ptp_times(StampReflectorPacket *reply) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto tai = static_cast<uint32_t>(now.tv_sec) + kTaiMinusUtcSec;
    reply->receive_time = {htonl(tai), htonl(kPtpReceiveNsec)};
    // The send time lies past the second boundary, hence one second more than the receive time.
    reply->time = {htonl(tai + 1), htonl(kPtpSendNsec)};
}

}  // namespace

// Joins the thread if finish() was not called; destroying a joinable std::thread would end the
// program.
ScriptedReflector::~ScriptedReflector() { finish(); }

bool ScriptedReflector::start(const ReflectorScript &script, std::string *error) {
    script_ = script;
    socket_.reset(socket(script.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address = loopback_address(script.family, script.port);
    if (!socket_.valid() ||
        bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), address_length(script.family)) != 0) {
        *error = "scripted reflector on UDP " + std::to_string(script.port) + ": " + strerror(errno);
        return false;
    }
    // Must come before the thread starts, so that the first datagram already arrives with its TTL
    // and TOS.
    request_ttl_tos(socket_.get());
    thread_ = std::thread([this] { play(); });
    return true;
}

const std::vector<ReceivedRequest> &ScriptedReflector::finish() {
    // play() sees the flag after at most one poll of 20 ms, or once it is done with the datagram
    // in hand. A second call finds no thread to join and returns the same list.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return requests_;
}

void ScriptedReflector::play() {
    const auto deadline = steady_clock::now() + kReflectorLimit;
    std::map<uint16_t, uint32_t> next_number;  // stateful numbering by the sender's port
    uint32_t requests = 0;                     // STAMP requests received (not lost forward)
    while (!stop_ && steady_clock::now() < deadline) {
        pollfd ready = {socket_.get(), POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) {
            continue;
        }
        // Zeroed for each datagram, so a request shorter than the base packet is padded with zeros
        // in its reply.
        uint8_t octets[kStampMaxPacket] = {};
        sockaddr_storage from = {};
        TestReceipt receipt;
        receipt.packet = octets;
        receipt.source = reinterpret_cast<sockaddr *>(&from);
        receipt.source_length = sizeof from;
        const int n = receive_test_packet(socket_.get(), &receipt);
        if (n < static_cast<int>(kStampMinRequest)) {
            continue;
        }
        const TtlTos arrived = get_ttl_tos(&receipt);
        const uint16_t source_port = ntohs(address_port(from));
        // Recorded before the fate is looked up, so requests that count as lost are in the list
        // too.
        requests_.push_back({source_port, arrived.ttl, arrived.tos, std::vector<uint8_t>(octets, octets + n)});

        if (script_.plain_echo) {
            sendto(socket_.get(), octets, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
                   address_length(from.ss_family));
            continue;
        }
        StampSenderPacket request;
        std::memcpy(&request, octets, sizeof request);
        const uint32_t seq = ntohl(request.seq_number);
        const Fate fate = seq < script_.fates.size() ? script_.fates[seq] : Fate::kReflect;
        if (fate == Fate::kLoseForward) {
            continue;
        }
        ++requests;
        if (seq == script_.restart_at) {
            next_number[source_port] = 0;
        }
        // A packet lost forward never gets here and uses no number, while one lost backward does.
        // With fates reflect, lose forward, lose backward, reflect, the numbers are 0, none, 1 and
        // 2, which lets the client tell the two losses apart.
        const uint32_t number = script_.stateless ? seq : next_number[source_port]++;
        if (fate == Fate::kLoseBackward) {
            continue;
        }
        // RFC 8762 section 4.3.1; octets 44 on are the request's.
        StampReflectorPacket reply = {};
        reply.seq_number = htonl(number);
        reply.receive_time = receipt.arrival.time;
        reply.sender_seq_number = request.seq_number;
        reply.sender_time = request.time;
        reply.sender_error_estimate = request.error_estimate;
        reply.sender_ttl = arrived.ttl;
        reply.error_estimate = htons(script_.ptp ? kPtpErrorEstimate : kNtpErrorEstimate);
        std::size_t length = static_cast<std::size_t>(n) < kStampBaseLength ? kStampBaseLength : n;
        if (script_.reply_length != 0) {
            length = script_.reply_length;
        }
        if (script_.ptp) {
            ptp_times(&reply);
            // Hold the reply as long as its times claim, so that the claimed
            // holding time fits within the client's round trip.
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(kPtpHoldingMsec * 1000)));
        } else {
            reply.time = get_timestamp();
        }
        // Overwrites only the base packet, or less if the reply is cut shorter; whatever the
        // request carried after it goes back unchanged.
        std::memcpy(octets, &reply, length < sizeof reply ? length : sizeof reply);
        if ((!script_.tlv_flags.empty() || script_.count_direct) && length > kStampBaseLength) {
            StampTlvWalk walk;
            walk_stamp_tlvs(octets + kStampBaseLength, length - kStampBaseLength, &walk);
            for (std::size_t i = 0; i < walk.count; ++i) {
                for (const auto &[type, flags] : script_.tlv_flags) {
                    if (walk.tlvs[i].type == type) {
                        // The flags are the first octet of a TLV, so the offset of the TLV is the
                        // offset of its flags.
                        octets[kStampBaseLength + walk.tlvs[i].offset] = flags;
                    }
                }
                uint8_t *value = octets + kStampBaseLength + walk.tlvs[i].offset + kStampTlvHeaderLength;
                if (script_.count_direct && walk.tlvs[i].type == kStampTlvDirectMeasurement &&
                    value + kStampDirectMeasurementLength <= octets + length) {
                    // One count for all sender ports, this request included. Requests lost
                    // backward are in it as well, so both counters take them as received and
                    // answered.
                    const uint32_t counted = htonl(requests);
                    std::memcpy(value + 4, &counted, sizeof counted);  // R_RxC
                    std::memcpy(value + 8, &counted, sizeof counted);  // R_TxC
                }
            }
        }
        sendto(socket_.get(), octets, length, 0, reinterpret_cast<sockaddr *>(&from), address_length(from.ss_family));
    }
}

}  // namespace scripted
