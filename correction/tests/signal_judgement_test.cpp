// The judgement of the correction step's statistics: the figures of noise, and the indexed
// fraction of the last indexing run.
#include "correction/signal_judgement.hpp"

#include <gtest/gtest.h>

namespace qem::correction {
namespace {

scaling::quality_summary shells(std::int32_t compared, float i_over_sigma, double cc_half, std::size_t n = 9)
{
    scaling::quality_summary s;
    for (std::size_t i = 0; i < n; ++i)
        s.shells.push_back({10.0f / static_cast<float>(i + 1), 500, compared, i_over_sigma, 100.0f, cc_half});
    return s;
}

TEST(SignalJudgement, OnlyTheFiguresOfNoiseAreNoise)
{
    struct c {
        float isa;
        scaling::quality_summary summary;
        bool noise;
    };
    const c cases[] = {
        {1.2f, shells(400, 0.13f, 0.02), true},   // misindexed: ISa 1.2, I/sigma 0.13
        {3.9f, shells(400, 2.9f, 0.49), true},
        {23.0f, shells(400, 0.13f, 0.02), false}, // an error model of a sound experiment
        {1.2f, shells(400, 3.5f, 0.02), false},   // strong low-resolution reflections
        {1.2f, shells(400, 0.13f, 0.8), false},   // halves that agree
        {1.2f, shells(19, 0.13f, 0.02), false},   // too few reflections to judge
        {1.2f, scaling::quality_summary{}, false},
    };
    for (const c& k : cases)
        EXPECT_EQ(looks_like_noise(signal_figures_of(k.isa, k.summary)), k.noise) << k.isa;
    // The lowest-resolution shells with enough reflections are judged, three of them.
    scaling::quality_summary mixed = shells(400, 0.1f, 0.0);
    mixed.shells[0].compared = 5;
    mixed.shells[4].i_over_sigma = 30;
    const signal_figures f = signal_figures_of(1.0f, mixed);
    ASSERT_EQ(f.low_resolution.size(), 3u);
    EXPECT_FLOAT_EQ(f.low_resolution[0].limit, 5.0f);
    EXPECT_TRUE(looks_like_noise(f));
}

// Shells whose reflections stand out of their errors but whose halves do not agree: misindexed
// spots, or too high a symmetry. Right data, weak or strong, and noise (warned of on its own)
// are not.
TEST(SignalJudgement, SymmetryMatesThatAgreeFarLessThanTheirErrorsAllow)
{
    EXPECT_NEAR(implied_cc_half(2.0f), 4.0 / 6.0, 1e-12);
    EXPECT_EQ(implied_cc_half(0.0f), 0.0);
    struct c {
        const char* name;
        scaling::quality_summary summary;
        std::size_t shells;  // named as disagreeing
    };
    scaling::quality_summary first_weak = shells(400, 2.0f, 0.02);
    first_weak.shells[0].i_over_sigma = 0.0f;  // a first shell without intensity is not judged
    first_weak.shells[0].cc_half = 1.0;
    scaling::quality_summary one_agrees = shells(400, 2.0f, 0.02);
    one_agrees.shells[2].cc_half = 0.6;
    scaling::quality_summary negative = shells(400, 0.0f, 0.01);
    for (scaling::shell_figures& s : negative.shells) s.r_meas = -99.9f;
    const c cases[] = {
        {"misindexed, I/sigma 2", shells(400, 2.0f, 0.02), 3},
        {"misindexed, no positive mean at low resolution", negative, 3},
        {"misindexed, strong", shells(400, 12.0f, 0.3), 3},
        {"the first shell without intensity", first_weak, 2},
        {"right weak data", shells(400, 1.6f, 0.5), 0},
        {"right strong data", shells(400, 15.0f, 0.98), 0},
        {"halves of one shell agree", one_agrees, 0},
        {"no shell stands out of its errors", shells(400, 1.2f, 0.0), 0},
        {"too few reflections", shells(19, 5.0f, 0.0), 0},
    };
    for (const c& k : cases)
        EXPECT_EQ(disagreeing_shells(signal_figures_of(20.0f, k.summary)).size(), k.shells) << k.name;
}

TEST(SignalJudgement, TheLastIndexingSummaryOfTheReport)
{
    const std::string two_runs =
        "\n ***** INDEXING OF OBSERVED SPOTS IN SPACE GROUP #   1 *****\n      9000 OUT OF     10000 SPOTS INDEXED.\n"
        "\n ***** INDEXING OF OBSERVED SPOTS IN SPACE GROUP #  16 *****\n      2858 OUT OF     11786 SPOTS INDEXED.\n"
        "         0 REJECTED REFLECTIONS (REASON: OVERLAP)\n";
    const std::optional<indexing_fraction> f = last_indexing_fraction(two_runs);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->indexed, 2858);
    EXPECT_EQ(f->spots, 11786);
    EXPECT_FALSE(last_indexing_fraction(" NO SPOTS\n"));
    EXPECT_FALSE(last_indexing_fraction("   ABC OUT OF 7 SPOTS INDEXED.\n"));
}

}  // namespace
}  // namespace qem::correction
