/*
 * Builds nft command lines and runs each as root through run_to_exit, so the impairment lives in
 * the kernel as rules of one table. install() must succeed first, because the other calls add to
 * its table or list it. Rules for incoming traffic go in the chain it makes, those for outgoing
 * traffic in a second chain made on first need. Each rule carries a counter, which dropped() reads
 * back from the table listing.
 */
#include "tests/harness/packet_filter.h"

#include <sstream>
#include <vector>

#include "tests/harness/program_run.h"

namespace harness {

namespace {

constexpr const char *kTable = "inet pathecho_impair";

// Splits at whitespace with no shell in between, so braces and semicolons reach nft as plain
// arguments and no single argument can hold a blank.
std::vector<std::string> words(const std::string &command) {
    std::istringstream in(command);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

}  // namespace

PacketFilter::~PacketFilter() {
    if (installed_) {
        // nft() writes its message through the pointer on failure, so it needs a real string even
        // here. Deleting the table takes its chains and rules with it.
        std::string ignored;
        nft(std::string("delete table ") + kTable, nullptr, &ignored);
    }
}

bool PacketFilter::nft(const std::string &command, std::string *output, std::string *error) const {
    RunOptions root;
    root.uid = 0;
    root.stage = false;
    const Finished done = run_to_exit("/usr/sbin/nft", words(command), root, milliseconds(10000));
    if (!done.exited || done.status != 0) {
        *error = "nft " + command + ": " + done.err;
        return false;
    }
    if (output != nullptr) {
        *output = done.out;
    }
    return true;
}

bool PacketFilter::install(std::string *error) {
    if (!nft(std::string("add table ") + kTable, nullptr, error) ||
        !nft(std::string("add chain ") + kTable + " in { type filter hook input priority 0 ; }", nullptr, error)) {
        return false;
    }
    installed_ = true;
    return true;
}

// The start of a rule matching UDP datagrams by `which` port.
std::string PacketFilter::udp_rule(Port which, uint16_t port) {
    return std::string("add rule ") + kTable + " in udp " + (which == Port::kDestination ? "dport " : "sport ") +
           std::to_string(port);
}

// @th counts bits from the start of the transport header; the UDP header is 8
// octets long.
std::string PacketFilter::payload_field(unsigned offset, unsigned bits) {
    // Offset 4 with 32 bits gives (8 + 4) * 8 = 96, hence " @th,96,32".
    return " @th," + std::to_string((8 + offset) * 8) + "," + std::to_string(bits);
}

bool PacketFilter::drop(Port which, uint16_t port, unsigned offset, uint32_t value, std::string *error) {
    return nft(udp_rule(which, port) + payload_field(offset, 32) + " " + std::to_string(value) + " counter drop",
               nullptr, error);
}

bool PacketFilter::alter(Port which, uint16_t port, unsigned nth, unsigned offset, uint8_t mask, std::string *error) {
    // numgen counts the datagrams that reach it, i.e. those the port matched.
    const std::string octet = payload_field(offset, 8);
    // For offset 0 and mask 1 the rule ends in "@th,64,8 set @th,64,8 ^ 1 counter". It gives no
    // verdict, so the datagram goes on through the chain.
    return nft(udp_rule(which, port) + " numgen inc mod 4294967295 " + std::to_string(nth) + octet + " set" + octet +
                   " ^ " + std::to_string(mask) + " counter",
               nullptr, error);
}

bool PacketFilter::drop_outgoing(uint16_t port, unsigned offset, uint32_t value, std::string *error) {
    if (!output_chain_) {
        if (!nft(std::string("add chain ") + kTable + " out { type filter hook output priority 0 ; }", nullptr,
                 error)) {
            return false;
        }
        // Set only after success, so the next call tries again after a failure. drop_sent_from
        // shares this flag and the chain.
        output_chain_ = true;
    }
    return nft(std::string("add rule ") + kTable + " out udp dport " + std::to_string(port) +
                   payload_field(offset, 32) + " " + std::to_string(value) + " counter drop",
               nullptr, error);
}

bool PacketFilter::drop_tcp(uint16_t port, std::string *error) {
    return nft(std::string("add rule ") + kTable + " in tcp dport " + std::to_string(port) + " counter drop", nullptr,
               error);
}

bool PacketFilter::drop_sent_from(uint16_t port, std::string *error) {
    if (!output_chain_) {
        if (!nft(std::string("add chain ") + kTable + " out { type filter hook output priority 0 ; }", nullptr,
                 error)) {
            return false;
        }
        output_chain_ = true;
    }
    return nft(std::string("add rule ") + kTable + " out udp sport " + std::to_string(port) + " counter drop",
               nullptr, error);
}

long PacketFilter::dropped() const {
    std::string listing;
    std::string error;
    if (!nft(std::string("list table ") + kTable, &listing, &error)) {
        // Keeps a failed listing apart from a true count of 0.
        return -1;
    }
    long total = 0;
    std::istringstream in(listing);
    for (std::string word; in >> word;) {
        // A counter is listed as "packets 2 bytes 80", so the number wanted is the next word.
        // Rules that counted 2 and 1 give 3, whichever chain they are in.
        if (word == "packets") {
            long count = 0;
            in >> count;
            total += count;
        }
    }
    return total;
}

}  // namespace harness
