/*
 * Runs two stages of mode negotiation through tables: the client reduces its authmode and the
 * server's greeting to one word, and the server then judges such a word against what it offered. A
 * last test asks the helper predicates what a mode protects. The rows are independent of one
 * another, and SCOPED_TRACE names the inputs of a failing one.
 */
#include "common/security/mode_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(ModeChoice, ClientSendsTheStrongestCommonSecurityBit) {
    struct Row {
        uint32_t authmode;
        uint32_t greeting;
        uint32_t features;
        // The failures differ by cause: authmode 0x06 against greeting 0x01 is kSecureModeRefused,
        // 0x01 against 0x0e is kNoCommonMode, and greeting 0x30, with no security bit, is
        // kNoneOffered.
        ModeChoice status;
        // Compared on failures too: authmode 0x0e and greeting 0x31 share no security bit, yet the
        // word keeps feature 0x20.
        uint32_t mode;
    };
    // Strength does not follow the numeric value: 4 beats 2, 2 beats 8, and 8 beats 1, so 0x0b
    // gives 2 and 0x09 gives 8.
    const Row rows[] = {
        {0x0f, 0x0f, 0, ModeChoice::kChosen, kModeEncrypted},
        {0x0b, 0x0f, 0, ModeChoice::kChosen, kModeAuthenticated},
        {0x09, 0x0f, 0, ModeChoice::kChosen, kModeHybrid},
        {0x0f, 0x01, 0, ModeChoice::kChosen, kModeUnauthenticated},
        {0x03, 0x03, 0, ModeChoice::kChosen, kModeAuthenticated},  // -a 3: one bit, never two
        {0x01, 0x01, 0x21, ModeChoice::kChosen, 0x21},            // mode 1 with reflect octets, as today
        {0x25, 0x27, 0x20, ModeChoice::kChosen, 0x24},
        {0x06, 0x01, 0, ModeChoice::kSecureModeRefused, 0},       // no fall-back to mode 1
        {0x0e, 0x31, 0x20, ModeChoice::kSecureModeRefused, 0x20},
        {0x01, 0x0e, 0, ModeChoice::kNoCommonMode, 0},
        {0x0f, 0x30, 0x20, ModeChoice::kNoneOffered, 0x20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "-a " << row.authmode << " greeting " << row.greeting);
        const ClientMode got = choose_client_mode(row.authmode, row.greeting, row.features);
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.mode, row.mode);
    }
}

TEST(ModeChoice, ServerChecksTheChosenWord) {
    struct Row {
        uint32_t offered;
        uint32_t chosen;
        ModeCheck expected;
    };
    // Feature bits are not held against the offer: 0x21 passes when 0x01 was offered. With no
    // security bit at all, as in 0x20, the client counts as having given up.
    const Row rows[] = {
        {0x0f, 0x04, ModeCheck::kAccepted},           {0x01, 0x21, ModeCheck::kAccepted},
        {0x0f, 0x08, ModeCheck::kAccepted},           {0x0f, 0x03, ModeCheck::kSeveralSecurityBits},
        {0x0f, 0x0c, ModeCheck::kSeveralSecurityBits}, {0x01, 0x02, ModeCheck::kNotOffered},
        {0x0f, 0x20, ModeCheck::kGaveUp},             {0x0f, 0x00, ModeCheck::kGaveUp},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.offered << " " << row.chosen);
        const ModeCheck got = check_chosen_mode(row.offered, row.chosen);
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(accept_for_mode_check(got), row.expected == ModeCheck::kAccepted ? kOK : kAspectNotSupported);
    }
}

TEST(ModeChoice, WhatEachModeProtects) {
    EXPECT_FALSE(modes_need_key(0x1f1));
    EXPECT_TRUE(modes_need_key(0x09));
    EXPECT_TRUE(control_protected(kModeHybrid | kModeReflectOctets));
    // Hybrid mode protects the control connection but leaves test packets in the clear.
    EXPECT_FALSE(test_packets_protected(kModeHybrid));
    EXPECT_TRUE(test_packets_protected(kModeAuthenticated));
    EXPECT_STREQ(mode_name(kModeHybrid | kModeDSCPECN), "mixed");
    EXPECT_STREQ(mode_name(kModeEncrypted), "encrypted");
}

}  // namespace
