/*
 * Switches on kernel transmit timestamps for a socket, or for single sends through a prebuilt
 * control message, and collects them from the error queue. take_error_queue_entry decodes one
 * queue entry of whatever kind, tx_timestamp_of decides whether it is a transmit timestamp, and
 * read_tx_timestamps loops over both. Reading finds timestamps only after request_tx_timestamps
 * has set the reporting flags.
 */
#include "common/tx_timestamps.h"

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

// These flags govern reporting only. A timestamp is generated when SOF_TIMESTAMPING_TX_SOFTWARE is
// added, for the whole socket or by one send's control message.
constexpr int kReportFlags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;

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
    // Second attempt without the newer flag, for kernels that reject unknown bits; errno then
    // belongs to this call.
    return set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPING, flags);
}

TxTimestampRequest::TxTimestampRequest() {
    std::memset(buffer, 0, sizeof buffer);
    cmsghdr header = {};
    // cmsg_len counts header and value without the trailing padding, while the buffer has
    // CMSG_SPACE octets and includes it: 20 against 24 on 64-bit Linux.
    header.cmsg_len = CMSG_LEN(sizeof(uint32_t));
    header.cmsg_level = SOL_SOCKET;
    header.cmsg_type = SO_TIMESTAMPING;
    std::memcpy(buffer, &header, sizeof header);
    const uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
    // CMSG_LEN(0) is the offset of the value, just past the aligned header.
    std::memcpy(buffer + CMSG_LEN(0), &flags, sizeof flags);
}

bool take_error_queue_entry(int socket, ErrorQueueEntry *entry) {
    *entry = ErrorQueueEntry{};
    alignas(cmsghdr) unsigned char control[256];
    // One octet is enough: timestamps come without payload under OPT_TSONLY, and the excess of a
    // returned datagram is dropped by recvmsg.
    unsigned char data[1];
    iovec iov = {data, sizeof data};
    msghdr message = {};
    message.msg_name = &entry->destination;
    message.msg_namelen = sizeof entry->destination;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return false;  // EAGAIN: the queue is empty
    }
    // recvmsg has overwritten msg_controllen with the length it filled in, so the walk ends there
    // and not at the buffer's end.
    for_each_control_message(control, message.msg_controllen,
                             [&](const cmsghdr &header, const unsigned char *value, std::size_t length) {
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_TIMESTAMPING &&
            length >= sizeof(scm_timestamping)) {
            scm_timestamping stamps;
            std::memcpy(&stamps, value, sizeof stamps);
            // Slot 0 holds the software time; all zero means none was taken. An entry with an
            // out-of-range tv_nsec keeps has_time false.
            const timespec &software = stamps.ts[0];
            if ((software.tv_sec != 0 || software.tv_nsec != 0) && software.tv_nsec >= 0 &&
                software.tv_nsec < static_cast<long>(kNsecPerSec)) {
                entry->time = timespec_to_timestamp(software);
                entry->has_time = true;
            }
        } else if (is_error_report(header) && length >= sizeof(sock_extended_err)) {
            std::memcpy(&entry->report, value, sizeof entry->report);
            entry->has_report = true;
            // SO_EE_OFFENDER: the reporting node's address follows the error.
            const std::size_t rest = length - sizeof(sock_extended_err);
            sa_family_t family = AF_UNSPEC;
            if (rest >= sizeof family) {
                std::memcpy(&family, value + sizeof(sock_extended_err), sizeof family);
            }
            // The family decides how much to copy. An unknown or cut-off address gives 0 or fails
            // the length test, and offender stays AF_UNSPEC.
            const std::size_t need = family == AF_INET    ? sizeof(sockaddr_in)
                                     : family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : 0;
            if (need != 0 && rest >= need) {
                std::memcpy(&entry->offender, value + sizeof(sock_extended_err), need);
            }
        }
    });
    return true;
}

bool tx_timestamp_of(const ErrorQueueEntry &entry, TxTimestamp *out) {
    // A timestamp arrives as two control messages, the time and an extended error with ENOMSG, so
    // both must be present. SCM_TSTAMP_SND excludes stamps from other stages, such as queueing or
    // acknowledgement. On false, *out is untouched.
    if (!entry.has_time || !entry.has_report || entry.report.ee_errno != ENOMSG ||
        entry.report.ee_origin != SO_EE_ORIGIN_TIMESTAMPING || entry.report.ee_info != SCM_TSTAMP_SND) {
        return false;
    }
    *out = {entry.report.ee_data, entry.time};
    return true;
}

int read_tx_timestamps(int socket, TxTimestamp *out, int max) {
    // Room is tested before an entry is taken; the other way round, a full array would cost one
    // entry. Skipped entries don't advance this count, so their slot is reused.
    int stored = 0;
    ErrorQueueEntry entry;
    // Bounded: each round takes one entry; a full `out` leaves the rest for later.
    while (stored < max && take_error_queue_entry(socket, &entry)) {
        if (tx_timestamp_of(entry, &out[stored])) {
            ++stored;
        }
    }
    return stored;
}
