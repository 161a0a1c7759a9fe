// Any datagrams at the STAMP reflector, up to 1600 octets, from any source
// and with any control data: each goes through the allow-list, the length
// check, the session table (small, so eviction and expiry happen), the reply
// step and the reply's control data, as the reflector takes a datagram. The
// reply's invariants are checked on every one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/stamp.h"
#include "fuzz/fuzz_input.h"
#include "server/allow_list.h"
#include "server/arrival_address.h"
#include "server/line_rate_limit.h"
#include "server/reply_control.h"
#include "server/stamp_lines.h"
#include "server/stamp_reply.h"
#include "server/stamp_sessions.h"

namespace {

constexpr std::size_t kLongestDatagram = 1600;

sockaddr_storage source_from(FuzzInput &input) {
    sockaddr_storage sa = {};
    const uint8_t kind = input.byte() % 3;
    if (kind == 0) {
        auto &in = reinterpret_cast<sockaddr_in &>(sa);
        in.sin_family = AF_INET;
        in.sin_port = htons(input.u16());
        in.sin_addr.s_addr = htonl(static_cast<uint32_t>(input.u16()) << 16 | input.u16());
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(sa);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(input.u16());
        for (auto &octet : in6.sin6_addr.s6_addr) {
            octet = input.byte();
        }
        if (kind == 2) {  // IPv4-mapped, as a dual-stack socket reports IPv4 senders
            std::memset(in6.sin6_addr.s6_addr, 0, 10);
            in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xFF;
        }
    }
    return sa;
}

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    AllowList allow;
    for (const char *prefix_text : {"0.0.0.0/1", "192.0.2.0/24", "2001:db8::/32", "::ffff:0:0/96"}) {
        AllowPrefix prefix;
        if ((input.byte() & 1) != 0 && parse_allow_prefix(prefix_text, &prefix) == nullptr) {
            allow.add(prefix);
        }
    }
    const bool stateless = (input.byte() & 1) != 0;
    StampSessionTable table(1 + input.byte() % 8, input.u16());
    LineRateLimit end_lines(10);
    CountReport evictions;
    StampDropCounts drops;
    StampLine line;
    auto now = std::chrono::steady_clock::time_point{};
    auto on_end = [&](const StampSession &s) {
        if (end_lines.admit(now)) {
            stamp_session_end_line(s, line);
        }
    };

    while (!input.empty()) {
        now += std::chrono::seconds(input.byte() * 8);  // up to REFWAIT and beyond in a few steps
        table.expire_idle(now, on_end);
        const sockaddr_storage source = source_from(input);
        // The control data as the kernel might hand it over, any octets.
        alignas(cmsghdr) unsigned char control[128] = {};
        const std::vector<uint8_t> control_octets = input.take(input.byte() % (sizeof control + 1));
        if (!control_octets.empty()) {
            std::memcpy(control, control_octets.data(), control_octets.size());
        }
        msghdr message = {};
        message.msg_control = control;
        message.msg_controllen = control_octets.size();
        const ArrivalAddress arrival = get_arrival_address(message);
        const uint8_t ttl = input.byte();
        const uint8_t tos = input.byte();
        const std::vector<uint8_t> datagram = input.take(input.u16() % (kLongestDatagram + 1));
        // What the receive delivers: at most 1472 octets, MSG_TRUNC when cut.
        uint8_t buffer[kMaxTestPacket] = {};
        const std::size_t received = datagram.size() < sizeof buffer ? datagram.size() : sizeof buffer;
        if (received != 0) {
            std::memcpy(buffer, datagram.data(), received);
        }
        const int flags = datagram.size() > sizeof buffer ? MSG_TRUNC : 0;

        if (!allow.allows(source)) {
            ++drops.not_allowed;
            stamp_not_allowed_line(source, line);
            continue;
        }
        if (!arrival.unicast) {
            ++drops.not_unicast;
            continue;
        }
        const StampVerdict verdict = classify_stamp_request(received, flags);
        if (verdict != StampVerdict::kAnswer) {
            drops.count(verdict);
            check(received < kStampMinRequest || flags != 0);
            continue;
        }
        uint32_t number = stamp_request_seq(buffer);
        if (!stateless) {
            std::optional<StampSession> evicted;
            StampSession &session = table.touch(stamp_session_key(source, arrival.local), now, &evicted);
            if (evicted) {
                evictions.add();
                on_end(*evicted);
            }
            number = stamp_session_reply_number(&session, number);
            check(session.fw_lst_msg < session.fw_msg || session.fw_msg == 0);
        }
        StampReply reply;
        std::memset(reply.octets, 0xEE, sizeof reply.octets);
        const std::size_t length = build_stamp_reply(buffer, received, {number, {}, 0x8001, ttl}, &reply);
        set_stamp_send_time(&reply, {});
        // One reply per request, never longer than it except the 44-octet
        // base for a TWAMP-Light request; octets 44 on as received.
        check(length == (received < kStampBaseLength ? kStampBaseLength : received));
        check(std::memcmp(reply.octets + 24, buffer, received < 14 ? received : 14) == 0);
        check(length <= kStampBaseLength ||
              std::memcmp(reply.octets + kStampBaseLength, buffer + kStampBaseLength, length - kStampBaseLength) == 0);
        for (std::size_t zero : {14u, 15u, 38u, 39u, 41u, 42u, 43u}) {
            check(reply.octets[zero] == 0);
        }
        check(reply.octets[40] == ttl);
        ReplyControl reply_control;
        build_reply_control(arrival, source, tos, &reply_control);
        check(reply_control.length <= sizeof reply_control.buffer);
        uint64_t grown = 0;
        if (evictions.due(now, &grown)) {
            stamp_evicted_line(grown, line);
        }
        if (const uint64_t held = end_lines.take_held_back(now); held != 0) {
            stamp_held_back_line(held, line);
        }
    }
    table.end_all(on_end);
    stamp_dropped_line(drops, line);
    return 0;
}
