/*
 * Turns on kernel transmit timestamps for a socket and collects them from its error queue.
 * request_tx_timestamps must come first: it sets up reporting and numbering, and either stamps
 * every send or leaves that to the control message built by TxTimestampRequest. After the sends,
 * read_tx_timestamps drains the queue and pairs each time with its send number. The state between
 * the calls lives in the kernel's socket, not here.
 */
#include "common/tx_timestamps.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/control_messages.h"
#include "common/socket_options.h"
#include "common/timestamp.h"

namespace {

// Newer kernels report receive timestamps only where receive timestamping
// was asked for this option's way; the socket's SO_TIMESTAMPNS stays the one
// receive time. Older headers lack the name; older kernels refuse it.
constexpr int kOptRxFilter = 1 << 17;

// These flags choose how stamps are reported, but none makes the kernel take one; that needs
// SOF_TIMESTAMPING_TX_SOFTWARE, set for the socket or for a single send.
constexpr int kReportFlags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;

// Both families are checked because an IPv6 socket can also carry IPv4 traffic.
bool is_error_report(const cmsghdr &header) {
    return (header.cmsg_level == SOL_IP && header.cmsg_type == IP_RECVERR) ||
           (header.cmsg_level == SOL_IPV6 && header.cmsg_type == IPV6_RECVERR);
}

}  // namespace

bool request_tx_timestamps(int socket, bool every_send, bool restart_numbers) {
    // The kernel numbers from 0 again when OPT_ID is switched on anew.
    if (restart_numbers && !set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPING, 0)) {
        return false;
    }
    const int flags = kReportFlags | (every_send ? SOF_TIMESTAMPING_TX_SOFTWARE : 0);
    if (set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPING, flags | kOptRxFilter)) {
        return true;
    }
    // Second try without the newer flag; on failure, errno is the one from this call.
    return set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPING, flags);
}

TxTimestampRequest::TxTimestampRequest() {
    std::memset(buffer, 0, sizeof buffer);
    cmsghdr header = {};
    // CMSG_LEN counts the header and the 4 value octets without the tail padding that CMSG_SPACE
    // adds to the buffer; the memset leaves that tail zero.
    header.cmsg_len = CMSG_LEN(sizeof(uint32_t));
    header.cmsg_level = SOL_SOCKET;
    header.cmsg_type = SO_TIMESTAMPING;
    std::memcpy(buffer, &header, sizeof header);
    const uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
    std::memcpy(buffer + CMSG_LEN(0), &flags, sizeof flags);
}

int read_tx_timestamps(int socket, TxTimestamp *out, int max) {
    int stored = 0;
    // Bounded: each round takes one entry; a full `out` leaves the rest for later.
    while (stored < max) {
        alignas(cmsghdr) unsigned char control[256];
        unsigned char data[1];
        iovec iov = {data, sizeof data};
        msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) {
                // An interrupted call took no entry, so it is repeated and does not count towards
                // max.
                continue;
            }
            break;  // EAGAIN: the queue is empty
        }
        bool have_time = false;
        bool have_id = false;
        TxTimestamp entry = {};
        for_each_control_message(control, message.msg_controllen,
                                 [&](const cmsghdr &header, const unsigned char *value, std::size_t length) {
            if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_TIMESTAMPING &&
                length >= sizeof(scm_timestamping)) {
                scm_timestamping stamps;
                std::memcpy(&stamps, value, sizeof stamps);
                const timespec &software = stamps.ts[0];
                // A zero stamp means the kernel gave no software time. The range check keeps out
                // values that timespec_to_timestamp would otherwise fold into the seconds.
                if ((software.tv_sec != 0 || software.tv_nsec != 0) && software.tv_nsec >= 0 &&
                    software.tv_nsec < static_cast<long>(kNsecPerSec)) {
                    entry.time = timespec_to_timestamp(software);
                    have_time = true;
                }
            } else if (is_error_report(header) && length >= sizeof(sock_extended_err)) {
                sock_extended_err report;
                std::memcpy(&report, value, sizeof report);
                // The queue also carries network errors and stamps from other stages, such as
                // queueing; only the stamp of the hand-over to the device passes.
                if (report.ee_errno == ENOMSG && report.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                    report.ee_info == SCM_TSTAMP_SND) {
                    entry.id = report.ee_data;
                    have_id = true;
                }
            }
        });
        // Time and number arrive as separate control messages, in either order. An entry lacking
        // one cannot be matched to a send, so it is dropped, though already off the queue.
        if (have_time && have_id) {
            out[stored++] = entry;
        }
    }
    return stored;
}
