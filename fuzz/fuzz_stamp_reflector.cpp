// Any datagrams at the STAMP reflector, up to 1600 octets, from any source
// and with any control data: each goes through the reflector's own step
// (allow-list, destination, length, session table - small, so eviction and
// expiry happen -, reply and its control data) and its housekeeping between
// datagrams, with the log lines written. The reply's invariants are checked
// on every one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/datagram_receipt.h"
#include "common/stamp.h"
#include "common/stamp_tlv.h"
#include "fuzz/fuzz_input.h"
#include "server/stamp_reflector.h"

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
    static FILE *log = fopen("/dev/null", "w");
    FuzzInput input(data, size);
    StampSettings settings;
    settings.enabled = true;
    for (const char *prefix_text : {"0.0.0.0/1", "192.0.2.0/24", "2001:db8::/32", "::ffff:0:0/96"}) {
        AllowPrefix prefix;
        if ((input.byte() & 1) != 0 && parse_allow_prefix(prefix_text, &prefix) == nullptr) {
            settings.allow.add(prefix);
        }
    }
    settings.stateless = (input.byte() & 1) != 0;
    settings.sessions = 1 + input.byte() % 8;
    settings.port = input.u16();
    StampBook book(settings, input.u16(), log);
    auto now = stamp_time_of(86400ull * 1000000u);

    uint8_t buffer[kMaxTestPacket];
    TestReceipt receipt;
    receipt.packet = buffer;
    StampReply reply;
    ReplyControl reply_control;
    while (!input.empty()) {
        now += std::chrono::seconds(input.byte() * 8);  // up to REFWAIT and beyond in a few steps
        stamp_housekeeping(book, now);
        const sockaddr_storage source = source_from(input);
        // The control data as the kernel might hand it over, any octets.
        const std::vector<uint8_t> control_octets = input.take(input.byte() % 129);
        std::memset(receipt.control_buffer, 0, sizeof receipt.control_buffer);
        if (!control_octets.empty()) {
            std::memcpy(receipt.control_buffer, control_octets.data(), control_octets.size());
        }
        receipt.message = msghdr{};
        receipt.message.msg_control = receipt.control_buffer;
        receipt.message.msg_controllen = control_octets.size();
        const std::vector<uint8_t> datagram = input.take(input.u16() % (kLongestDatagram + 1));
        // What the receive delivers: at most 1472 octets, MSG_TRUNC when cut.
        std::memset(buffer, 0, sizeof buffer);
        const std::size_t received = datagram.size() < sizeof buffer ? datagram.size() : sizeof buffer;
        if (received != 0) {
            std::memcpy(buffer, datagram.data(), received);
        }
        receipt.message.msg_flags = datagram.size() > sizeof buffer ? MSG_TRUNC : 0;

        const uint64_t dropped_before = book.limits->drops.total();
        std::memset(reply.octets, 0xEE, sizeof reply.octets);
        const std::size_t length = take_stamp_datagram(book, receipt, static_cast<int>(received), source, 0x8001,
                                                       now, &reply, &reply_control);
        if (length == 0) {
            check(book.limits->drops.total() == dropped_before + 1);  // every datagram answered or counted
            continue;
        }
        check(book.limits->drops.total() == dropped_before);
        check(received >= kStampMinRequest && received <= kStampMaxPacket && receipt.message.msg_flags == 0);
        if (book.sessions) {
            check(book.sessions->size() <= book.sessions->capacity());
        } else {
            check(std::memcmp(reply.octets, buffer, 4) == 0);  // stateless: the request's number
        }
        // One reply per request, never longer than it except the 44-octet
        // base for a TWAMP-Light request.
        check(length == (received < kStampBaseLength ? kStampBaseLength : received));
        check(std::memcmp(reply.octets + 24, buffer, 14) == 0);
        // The TLVs are answered in place (RFC 8972 section 4): every TLV of
        // the request is where it was, with its type and length.
        if (length > kStampBaseLength) {
            static StampTlvWalk asked;
            static StampTlvWalk answered;
            walk_stamp_tlvs(buffer + kStampBaseLength, length - kStampBaseLength, &asked);
            walk_stamp_tlvs(reply.octets + kStampBaseLength, length - kStampBaseLength, &answered);
            check(asked.count == answered.count && asked.malformed == answered.malformed &&
                  asked.malformed_at == answered.malformed_at);
            for (std::size_t i = 0; i < asked.count; ++i) {
                check(asked.tlvs[i].offset == answered.tlvs[i].offset && asked.tlvs[i].type == answered.tlvs[i].type &&
                      asked.tlvs[i].length == answered.tlvs[i].length);
            }
        }
        // The SSID is copied (RFC 8972 section 3) when the request has one.
        check(received < kStampBaseLength || std::memcmp(reply.octets + 14, buffer + 14, 2) == 0);
        for (std::size_t zero : {38u, 39u, 41u, 42u, 43u}) {
            check(reply.octets[zero] == 0);
        }
        if (received < kStampBaseLength) {
            check(reply.octets[14] == 0 && reply.octets[15] == 0);
        }
        check(reply_control.length <= sizeof reply_control.buffer);
    }
    stamp_stop(book);
    return 0;
}
