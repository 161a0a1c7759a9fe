#include "client/loss_accounting.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/session_record.h"
#include "client/text_report.h"

namespace {

// Feeds one session's outcomes to its record: for each packet the reflector
// number of its matched reflection, or nothing when it was lost; returns the
// final report as the session's end prints it.
std::string session_report(const std::vector<std::optional<uint32_t>> &packets) {
    auto record = std::make_unique<SessionRecord>(false);
    for (uint32_t index = 0; index < packets.size(); ++index) {
        PacketOutcome outcome;
        outcome.sequence = index;
        outcome.fate = packets[index] ? PacketFate::kReflected : PacketFate::kLost;
        outcome.reflection.reflector_number = packets[index].value_or(0);
        record->apply(outcome);
    }
    return session_loss_lines(*record, record->completed());
}

TEST(LossAccounting, FinalReports) {
    const std::nullopt_t lost = std::nullopt;
    const struct {
        const char *name;
        std::vector<std::optional<uint32_t>> packets;
        const char *report;
    } rows[] = {
        {"third lost on the way out", {0, 1, lost, 2, 3},
         "RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n"
         "FW Lost packets: 1/5,  FW Loss Ratio: 20.00%\n"
         "SW Lost packets: 0/4,  SW Loss Ratio: 0.00%\n"},
        {"third's reflection lost", {0, 1, lost, 3, 4},
         "RT Lost packets: 1/5,  RT Loss Ratio: 20.00%\n"
         "FW Lost packets: 0/5,  FW Loss Ratio: 0.00%\n"
         "SW Lost packets: 1/5,  SW Loss Ratio: 20.00%\n"},
        {"all reflected", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "RT Lost packets: 0/10,  RT Loss Ratio: 0.00%\n"},
        // The first packet lost counts in RT only.
        {"first lost", {lost, 5, 6},
         "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
         "FW Lost packets: 0/2,  FW Loss Ratio: 0.00%\n"
         "SW Lost packets: 0/2,  SW Loss Ratio: 0.00%\n"},
        // A late reflection of packet 1 was discarded but used reflector number 1.
        {"late reflection discarded", {0, lost, 2, 3},
         "RT Lost packets: 1/4,  RT Loss Ratio: 25.00%\n"
         "FW Lost packets: 0/4,  FW Loss Ratio: 0.00%\n"
         "SW Lost packets: 1/4,  SW Loss Ratio: 25.00%\n"},
        // Duplicates and wrong-port datagrams used reflector numbers too: no
        // negative forward loss, no backward loss.
        {"reflector numbers jump", {0, 2, 5, 6}, "RT Lost packets: 0/4,  RT Loss Ratio: 0.00%\n"},
        {"jump after a loss", {0, lost, 7},
         "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
         "FW Lost packets: 0/3,  FW Loss Ratio: 0.00%\n"
         "SW Lost packets: 1/3,  SW Loss Ratio: 33.33%\n"},
        // A reflector number that did not advance, or went back.
        {"number repeated", {0, lost, 1},
         "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
         "FW Lost packets: 1/3,  FW Loss Ratio: 33.33%\n"
         "SW Lost packets: 0/2,  SW Loss Ratio: 0.00%\n"},
        {"number not advanced", {5, lost, 5},
         "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
         "FW Lost packets: 1/3,  FW Loss Ratio: 33.33%\n"
         "SW Lost packets: 0/2,  SW Loss Ratio: 0.00%\n"},
        {"number back", {10, lost, 3},
         "RT Lost packets: 1/3,  RT Loss Ratio: 33.33%\n"
         "FW Lost packets: 0/3,  FW Loss Ratio: 0.00%\n"
         "SW Lost packets: 1/3,  SW Loss Ratio: 33.33%\n"},
        {"all lost", {lost, lost}, "RT Lost packets: 2/2,  RT Loss Ratio: 100.00%\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session_report(row.packets), row.report);
    }
}

TEST(LossAccounting, EmptyTotalPrintsNan) {
    LossCounts counts;
    EXPECT_EQ(loss_report(counts, 0, true),
              "RT Lost packets: 0/0,  RT Loss Ratio: nan%\n"
              "FW Lost packets: 0/0,  FW Loss Ratio: nan%\n"
              "SW Lost packets: 0/0,  SW Loss Ratio: nan%\n");
}

}  // namespace
