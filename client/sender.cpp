#include "client/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "client/loss_accounting.h"
#include "client/settings.h"
#include "client/statistics.h"
#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/test_receive.h"
#include "common/timestamp.h"

namespace {

using std::chrono::steady_clock;

constexpr auto kReflectionWait = std::chrono::seconds(2);
constexpr double kMsecPerUsec = 0.001;
constexpr uint64_t kUsecPerMsec = 1000;

void print_header() {
    fprintf(stderr,
            "\tTime\t, Snd#\t, Rcv#\t, SndPt\t, RcvPt\t,  Sync\t, FW TTL, SW TTL, SndTOS, FW_TOS, SW_TOS, "
            "NwRTD\t, IntD\t, FWD\t, SWD  [ms]\n");
}

void print_lost_packet(const SenderUPacket &pack, uint32_t index, const twamp_test_info &e) {
    const uint64_t t_sender_usec = get_usec(&pack.time);
    const char d = '-';
    fprintf(stderr, "%.0f\t, %3d\t, %3c\t, %d\t, %d\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\n",
            static_cast<double>(t_sender_usec) * kMsecPerUsec, static_cast<int>(index), d, e.testport, e.port, d, d,
            d, d, d, d, d, d, d, d);
}

// A reflection that arrived in time.
struct Reflection {
    ReflectorUPacket packet;
    TWAMPTimestamp rcv_resp_time;
    TtlTos ttl_tos;
};

// Waits until 2 seconds after `sent` for the reflection of packet `index`;
// every other datagram is discarded. Each receive waits only the time left.
bool await_reflection(const twamp_test_info &e, const sockaddr_storage &server, uint32_t index,
                      steady_clock::time_point sent, Reflection *out) {
    const auto deadline = sent + kReflectionWait;
    sockaddr_storage source;
    TestReceipt receipt;
    receipt.packet = &out->packet;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = sizeof source;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready = {e.testfd.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        std::memset(&out->packet, 0, sizeof out->packet);
        std::memset(&source, 0, sizeof source);
        const int received = receive_test_packet(e.testfd.get(), &receipt);
        out->rcv_resp_time = receipt.receive_time;
        if (received == 0) {
            continue;  // an empty datagram: discarded like any other non-reflection
        }
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        if (is_reflection_of(out->packet, received, source, index, server, e.port)) {
            out->ttl_tos = get_ttl_tos(&receipt);
            return true;
        }
    }
}

std::string clock_text(uint16_t estimate) {
    char text[64];
    snprintf(text, sizeof text, "%.3f ms (%s)", error_estimate_msec(estimate),
             error_estimate_synchronised(estimate) ? "synchronised" : "not synchronised");
    return text;
}

}  // namespace

std::string clock_error_line(uint16_t local, const uint16_t *server) {
    // One-way delays mean something only when both clocks are synchronised.
    return "Clock error: local " + clock_text(local) + ", server " +
           (server != nullptr ? clock_text(*server) : std::string("unknown (no reflection)")) + "\n";
}

bool is_reflection_of(const ReflectorUPacket &reflection, int length, const sockaddr_storage &source,
                      uint32_t index, const sockaddr_storage &server, uint16_t server_port) {
    return length >= static_cast<int>(kMinReflection) && ntohl(reflection.sender_seq_number) == index &&
           same_host(source, server) && ntohs(address_port(source)) == server_port;
}

void build_test_packet(SenderUPacket *pack, uint32_t index, uint16_t serveroct, uint8_t mbz_offset) {
    std::memset(pack, 0, sizeof *pack);
    pack->seq_number = htonl(index);
    pack->error_estimate = htons(current_error_estimate());
    // RFC 6038 section 4.1: the server octets follow the header (and the MBZ
    // octets of a symmetrical packet); they are carried as received.
    std::memcpy(pack->padding + mbz_offset, &serveroct, sizeof serveroct);
}

void run_test_session(const twamp_test_info &e, const sockaddr_storage &server, uint32_t workmode) {
    const ClientSettings &s = settings();
    if (verbose) {
        print_header();
    }
    sockaddr_storage destination = server;
    set_address_port(&destination, htons(e.port));
    const uint8_t mbz_offset = mbz_offset_for(workmode);
    LossCounts counts;
    RoundTripStatistics stats(verbose != 0);
    SenderUPacket pack;
    Reflection reflection;
    bool clock_reported = false;

    for (uint32_t j = 0; j < s.test_sessions_msg; ++j) {
        const uint32_t index = j;
        const bool tenth = (static_cast<uint64_t>(j) + 1) % 10 == 0;
        build_test_packet(&pack, index, e.serveroct, mbz_offset);
        const auto sent = steady_clock::now();
        pack.time = get_timestamp();  // T1: the last field filled, right before the send
        if (sendto(e.testfd.get(), &pack, s.payload_len, 0, reinterpret_cast<const sockaddr *>(&destination),
                   address_length(destination.ss_family)) <= 0) {
            perror("Error sending test packet");
            continue;
        }
        if (!await_reflection(e, server, index, sent, &reflection)) {
            print_lost_packet(pack, index, e);
            count_lost(&counts);
            if (tenth) {
                fputs(loss_report(counts, j + 1, counts.rt_msg != 0).c_str(), stdout);
            }
            continue;
        }
        if (verbose && !clock_reported) {
            const uint16_t server_estimate = ntohs(reflection.packet.error_estimate);
            printf("%s", clock_error_line(ntohs(pack.error_estimate), &server_estimate).c_str());
            clock_reported = true;
        }
        count_reflection(&counts, index, ntohl(reflection.packet.seq_number));
        const uint64_t rtd = print_metrics(e.testport, e.port, s.snd_tos, reflection.ttl_tos.ttl,
                                           reflection.ttl_tos.tos, &reflection.rcv_resp_time, &reflection.packet,
                                           static_cast<Mode>(workmode));
        stats.add(j, static_cast<double>(rtd) / 1000.0);
        if (tenth && j + 1 < s.test_sessions_msg) {
            fputs(loss_report(counts, j + 1, counts.rt_msg != 0 && counts.lost_msg != 0).c_str(), stdout);
        }
        const uint64_t interval_usec = s.interv_msg * kUsecPerMsec;
        if (rtd < interval_usec) {
            usleep(static_cast<useconds_t>(interval_usec - rtd));
        }
    }

    if (verbose && !clock_reported) {
        printf("%s", clock_error_line(current_error_estimate(), nullptr).c_str());
    }
    compute_latency(stats);
    compute_jitter(stats);
    if (verbose) {
        output_debug_metrics(stats);
    }
    fputs(loss_report(counts, s.test_sessions_msg, counts.rt_msg != 0 && counts.lost_msg != 0).c_str(), stdout);
}
