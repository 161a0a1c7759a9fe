/*
 * Turns session state and drop counters into log text with snprintf, sharing no state between
 * calls. The formatters pass snprintf's result through finish(), so the length they return counts
 * characters really stored and can go straight to fwrite. The reflector decides beforehand, under
 * its limits lock, whether a line is due, and formats after releasing it.
 */
#include "server/stamp_lines.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/address.h"
#include "common/loss_ratio.h"

namespace {

// snprintf returns the length it wanted, not what it stored: 300 wanted in a 256-byte line becomes
// 255, the last byte being the NUL. An error becomes 0, which write_line() skips.
std::size_t finish(int written) {
    if (written < 0) {
        return 0;
    }
    return static_cast<std::size_t>(written) < kStampLineLength ? static_cast<std::size_t>(written)
                                                                : kStampLineLength - 1;
}

}  // namespace

// Takes no lock itself; the reflector calls it while holding the limits.
void StampDropCounts::count(StampVerdict verdict) {
    if (verdict == StampVerdict::kTooShort) {
        ++too_short;
    } else if (verdict == StampVerdict::kTruncated) {
        ++too_long;
    }
}

std::size_t stamp_session_end_line(const StampSession &session, StampLine &line) {
    const sockaddr_storage sender = stamp_session_sender(session.key);
    char text[kAddressTextLength];
    address_text(sender, text);
    // The key keeps the port in network order.
    const unsigned port = ntohs(session.key.sender_port);
    const std::size_t loss = finish(snprintf(line, kStampLineLength,
                                             "STAMP session [%s]:%u, FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n",
                                             text, port, session.fw_lst_msg, session.fw_msg,
                                             loss_ratio(session.fw_lst_msg, session.fw_msg)));
    if (session.duplicates == 0) {
        return loss;
    }
    // Starts on the first line's NUL, so both lines form one string and reach the log in a single
    // fwrite.
    return loss + finish(snprintf(line + loss, kStampLineLength - loss, "STAMP session [%s]:%u, Duplicates: %u\n", text,
                                  port, session.duplicates));
}

std::size_t stamp_evicted_line(uint64_t evicted, StampLine &line) {
    return finish(snprintf(line, kStampLineLength, "%llu STAMP sessions evicted\n",
                           static_cast<unsigned long long>(evicted)));
}

std::size_t stamp_held_back_line(uint64_t held_back, StampLine &line) {
    return finish(snprintf(line, kStampLineLength, "%llu more STAMP session ends not shown\n",
                           static_cast<unsigned long long>(held_back)));
}

std::size_t stamp_dropped_line(const StampDropCounts &counts, StampLine &line) {
    char authentication[64] = "";
    if (counts.authenticated) {
        // Fits the 64 bytes at worst: 26 characters of text, 20 digits and the NUL make 47.
        snprintf(authentication, sizeof authentication, ", failing authentication: %llu",
                 static_cast<unsigned long long>(counts.unauthenticated));
    }
    return finish(snprintf(line, kStampLineLength,
                           "STAMP datagrams dropped: %llu (outside --allow: %llu, shorter than 14 octets: %llu, "
                           "longer than 1472 octets: %llu, to broadcast or multicast: %llu%s)\n",
                           static_cast<unsigned long long>(counts.total()),
                           static_cast<unsigned long long>(counts.not_allowed),
                           static_cast<unsigned long long>(counts.too_short),
                           static_cast<unsigned long long>(counts.too_long),
                           static_cast<unsigned long long>(counts.not_unicast), authentication));
}

std::size_t stamp_not_allowed_line(const sockaddr_storage &sender, StampLine &line) {
    char text[kAddressTextLength];
    address_text(sender, text);
    return finish(snprintf(line, kStampLineLength, "[%s] STAMP datagram from outside --allow dropped\n", text));
}
