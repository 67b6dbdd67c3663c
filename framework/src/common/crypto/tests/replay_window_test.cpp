/*
 * Drives ReplayWindow through named nonce sequences. Each case lists nonces with the verdict Check
 * must give, and the one parameterised test calls Accept after every Fresh verdict, as the cipher
 * does once a tag verifies. The cases cover in-order, replayed and reordered nonces, the edge of
 * the 64-entry window, jumps that clear the bitmap, and the largest 96-bit nonce.
 */
#include "crypto/replay_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Verdict = ReplayWindow::Verdict;

struct Step {
    ReplayWindow::Nonce nonce;
    Verdict expected;
};

// The name becomes the test-name suffix, so it must be a valid identifier.
struct WindowCase {
    std::string name;
    std::vector<Step> steps;
};

// Each step checks the nonce and, when it is fresh, accepts it, as the cipher
// does after the tag verified.
class ReplayWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowTest, ChecksEachNonceInTurn) {
    ReplayWindow window;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        EXPECT_EQ(window.Check(step.nonce), step.expected) << "step " << i;
        if (step.expected == Verdict::Fresh) {
            window.Accept(step.nonce);
        }
    }
}

// 2^96 - 1, the largest nonce a 12-byte IV can carry.
const ReplayWindow::Nonce kTop = (ReplayWindow::Nonce{1} << 96) - 1;

// With 100 as the highest, 37 is 63 behind and takes the last slot, while 36 is 64 behind. After
// 50 and 48, moving to 60 shifts bits 0 and 2 to bits 10 and 12, so 48 and 50 read as replayed
// while 49 at bit 11 is fresh.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayWindowTest,
    ::testing::Values(
        WindowCase{"InOrder", {{5, Verdict::Fresh}, {6, Verdict::Fresh}, {7, Verdict::Fresh}}},
        WindowCase{"ImmediateReplay", {{5, Verdict::Fresh}, {5, Verdict::Replayed}}},
        WindowCase{"ReorderedAcceptedOnce",
                   {{10, Verdict::Fresh},
                    {12, Verdict::Fresh},
                    {11, Verdict::Fresh},
                    {11, Verdict::Replayed},
                    {12, Verdict::Replayed},
                    {13, Verdict::Fresh}}},
        WindowCase{
            "OldestRememberedAndJustBeyond",
            {{100, Verdict::Fresh}, {37, Verdict::Fresh}, {36, Verdict::TooOld}, {37, Verdict::Replayed}}},
        WindowCase{"JumpForgetsEverythingBehind",
                   {{1, Verdict::Fresh},
                    {2, Verdict::Fresh},
                    {1000, Verdict::Fresh},
                    {999, Verdict::Fresh},
                    {2, Verdict::TooOld}}},
        WindowCase{"ShiftKeepsSeenBits",
                   {{50, Verdict::Fresh},
                    {48, Verdict::Fresh},
                    {60, Verdict::Fresh},
                    {48, Verdict::Replayed},
                    {49, Verdict::Fresh},
                    {50, Verdict::Replayed}}},
        WindowCase{"ShiftByExactlyTheWidth",
                   {{0, Verdict::Fresh}, {64, Verdict::Fresh}, {0, Verdict::TooOld}, {1, Verdict::Fresh}}},
        WindowCase{"HighestNinetySixBitValue",
                   {{kTop - 1, Verdict::Fresh},
                    {kTop, Verdict::Fresh},
                    {kTop - 1, Verdict::Replayed},
                    {kTop - 2, Verdict::Fresh}}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

}  // namespace
