// Response-pattern table and fit statistics. Expected counts and statistics
// are worked out by hand from the model below.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gof/goodness_of_fit.h"

namespace quillon {
namespace {

const std::vector<std::size_t> kCounts = {2, 2};
const NOutcomes kOutcomes(kCounts.data(), kCounts.size());

// Two classes with prior (0.25, 0.75). Pattern probabilities:
// P(1,1) = 0.25*0.5*0.25 + 0.75*0.75*0.5 = 0.3125
// P(1,2) = 0.25*0.5*0.75 + 0.75*0.75*0.5 = 0.375
// P(2,1) = 0.25*0.5*0.25 + 0.75*0.25*0.5 = 0.125
// P(2,2) = 0.25*0.5*0.75 + 0.75*0.25*0.5 = 0.1875
const std::vector<double> kPrior = {0.25, 0.75};
const std::vector<double> kProbs = {0.5, 0.5, 0.25, 0.75,   // class 0
                                    0.75, 0.25, 0.5, 0.5};  // class 1

// Four complete observations (1,2) twice, (2,1), (1,1), given out of order,
// and two with a missing response.
const std::vector<int> kResponses = {1, 2, 2, 1, 0, 1, 1, 1, 1, 2, 2, 0};

using Pattern = std::vector<int>;

TEST(GoodnessOfFit, TabulatesCompletePatternsInLexicographicOrder) {
  GoodnessOfFit gof;
  gof.Calc(kResponses, kPrior, kProbs, 6, kOutcomes, 2);
  EXPECT_EQ(gof.get_n_complete(), 4u);
  const auto& map = gof.GetFrequencyMap();
  ASSERT_EQ(map.size(), 3u);
  auto entry = map.begin();
  EXPECT_EQ(entry->first, Pattern({1, 1}));
  EXPECT_EQ(entry->second.observed, 1u);
  ++entry;
  EXPECT_EQ(entry->first, Pattern({1, 2}));
  EXPECT_EQ(entry->second.observed, 2u);
  ++entry;
  EXPECT_EQ(entry->first, Pattern({2, 1}));
  EXPECT_EQ(entry->second.observed, 1u);
}

TEST(GoodnessOfFit, ExpectedCountsScaleWithCompleteObservationsOnly) {
  GoodnessOfFit gof;
  gof.Calc(kResponses, kPrior, kProbs, 6, kOutcomes, 2);
  const auto& map = gof.GetFrequencyMap();
  // n_complete = 4, not n_data = 6.
  EXPECT_DOUBLE_EQ(map.at({1, 1}).expected, 4 * 0.3125);
  EXPECT_DOUBLE_EQ(map.at({1, 2}).expected, 4 * 0.375);
  EXPECT_DOUBLE_EQ(map.at({2, 1}).expected, 4 * 0.125);
}

TEST(GoodnessOfFit, StatisticsCountTheUnobservedPatternsInPearsonOnly) {
  GoodnessOfFit gof;
  gof.Calc(kResponses, kPrior, kProbs, 6, kOutcomes, 2);
  const auto [chi_squared, g_squared] = gof.GetStatistics();
  // Pearson over all four patterns, (2,2) unobserved with E = 0.75.
  const double pearson = (1 - 1.25) * (1 - 1.25) / 1.25 +
                         (2 - 1.5) * (2 - 1.5) / 1.5 +
                         (1 - 0.5) * (1 - 0.5) / 0.5 + 0.75;
  EXPECT_NEAR(chi_squared, pearson, 1e-12);
  EXPECT_NEAR(chi_squared, 0.05 + 1.0 / 6.0 + 0.5 + 0.75, 1e-12);
  const double ratio =
      2 * (std::log(1 / 1.25) + 2 * std::log(2 / 1.5) + std::log(1 / 0.5));
  EXPECT_NEAR(g_squared, ratio, 1e-12);
}

TEST(GoodnessOfFit, AModelThatFitsExactlyGivesZero) {
  // One class with P(cat 0 = 1) = 1/4 and P(cat 1 = 1) = 1/2; eight
  // observations in exactly the expected proportions 1 : 1 : 3 : 3.
  const std::vector<int> responses = {1, 1, 1, 2, 2, 1, 2, 1,
                                      2, 1, 2, 2, 2, 2, 2, 2};
  const std::vector<double> prior = {1.0};
  const std::vector<double> probs = {0.25, 0.75, 0.5, 0.5};
  GoodnessOfFit gof;
  gof.Calc(responses, prior, probs, 8, kOutcomes, 1);
  EXPECT_EQ(gof.GetFrequencyMap().size(), 4u);
  const auto [chi_squared, g_squared] = gof.GetStatistics();
  EXPECT_EQ(chi_squared, 0.0);
  EXPECT_EQ(g_squared, 0.0);
}

TEST(GoodnessOfFit, NoCompleteObservationGivesAnEmptyTableAndZeros) {
  for (std::size_t n_data : {0, 2}) {
    const std::vector<int> responses = {0, 1, 2, 0};
    GoodnessOfFit gof;
    gof.Calc(responses, kPrior, kProbs, n_data, kOutcomes, 2);
    EXPECT_TRUE(gof.GetFrequencyMap().empty());
    EXPECT_EQ(gof.get_n_complete(), 0u);
    const auto [chi_squared, g_squared] = gof.GetStatistics();
    EXPECT_EQ(chi_squared, 0.0);
    EXPECT_EQ(g_squared, 0.0);
  }
}

TEST(GoodnessOfFit, AnImpossibleObservedPatternMakesBothInfinite) {
  const std::vector<int> responses = {1, 1, 2, 2};
  const std::vector<double> prior = {1.0};
  const std::vector<double> probs = {1.0, 0.0, 0.5, 0.5};
  GoodnessOfFit gof;
  gof.Calc(responses, prior, probs, 2, kOutcomes, 1);
  EXPECT_EQ(gof.GetFrequencyMap().at({2, 2}).expected, 0.0);
  const auto [chi_squared, g_squared] = gof.GetStatistics();
  EXPECT_EQ(chi_squared, std::numeric_limits<double>::infinity());
  EXPECT_EQ(g_squared, std::numeric_limits<double>::infinity());
}

TEST(GoodnessOfFit, OnlyZeroMarksAMissingResponse) {
  const std::vector<int> responses = {-1, 2, 0, 2, 1, -3};
  GoodnessOfFit gof;
  gof.CalcUniqueObserved(responses, 3, kCounts);
  EXPECT_EQ(gof.get_n_complete(), 2u);
  const auto& map = gof.GetFrequencyMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, Pattern({-1, 2}));
  EXPECT_EQ(std::next(map.begin())->first, Pattern({1, -3}));
}

// Frequency weights: weighting each observation by a whole number gives the
// table, expected counts and statistics of the data with every observation
// repeated that often.
TEST(GoodnessOfFit, FrequencyWeightsMatchTheRepeatedObservations) {
  // kResponses with weights 3, 1, 2, 2, 1, 4: the complete observations
  // (1,2), (2,1), (1,1), (1,2) weigh 3, 1, 2 and 1.
  const std::vector<double> weights = {3, 1, 2, 2, 1, 4};
  const std::vector<int> repeated = {1, 2, 1, 2, 1, 2, 2, 1, 1, 1,
                                     1, 1, 1, 2, 0, 2, 0, 2, 0, 2};
  GoodnessOfFit weighted;
  weighted.Calc(
      FitData::Categorical(kResponses, kOutcomes, 6, 2).with_weights(weights),
      kPrior, kProbs);
  GoodnessOfFit expanded;
  expanded.Calc(repeated, kPrior, kProbs, 10, kOutcomes, 2);
  EXPECT_EQ(weighted.get_complete_weight(), 7.0);
  EXPECT_EQ(expanded.get_complete_weight(), 7.0);
  // Rows, not weights, are counted in n_complete and `observed`.
  EXPECT_EQ(weighted.get_n_complete(), 4u);
  const auto& map = weighted.GetFrequencyMap();
  const auto& expected_map = expanded.GetFrequencyMap();
  ASSERT_EQ(map.size(), expected_map.size());
  for (const auto& [pattern, frequency] : expected_map) {
    EXPECT_EQ(map.at(pattern).weighted, static_cast<double>(frequency.observed));
    EXPECT_DOUBLE_EQ(map.at(pattern).expected, frequency.expected);
  }
  EXPECT_EQ(map.at({1, 2}).observed, 2u);
  EXPECT_EQ(map.at({1, 2}).weighted, 4.0);
  EXPECT_DOUBLE_EQ(map.at({1, 2}).expected, 7 * 0.375);
  const auto [chi_weighted, g_weighted] = weighted.GetStatistics();
  const auto [chi_expanded, g_expanded] = expanded.GetStatistics();
  EXPECT_NEAR(chi_weighted, chi_expanded, 1e-12);
  EXPECT_NEAR(g_weighted, g_expanded, 1e-12);
}

TEST(GoodnessOfFit, NonIntegerWeightsEnterTheStatisticsAsCounts) {
  // One class, cat 0 uniform, cat 1 (1/4, 3/4); complete rows (1,1) weight
  // 0.5 and (2,2) weight 1.5: total 2, expected 2 * 1/8 and 2 * 3/8.
  const std::vector<int> responses = {1, 1, 2, 2};
  const std::vector<double> weights = {0.5, 1.5};
  const std::vector<double> prior = {1.0};
  const std::vector<double> probs = {0.5, 0.5, 0.25, 0.75};
  GoodnessOfFit gof;
  gof.Calc(
      FitData::Categorical(responses, kOutcomes, 2, 1).with_weights(weights),
      prior, probs);
  const double e11 = 0.25;
  const double e22 = 0.75;
  const auto [chi_squared, g_squared] = gof.GetStatistics();
  // The two unobserved patterns expect 2 - 0.25 - 0.75 = 1 together.
  EXPECT_NEAR(chi_squared,
              (0.5 - e11) * (0.5 - e11) / e11 +
                  (1.5 - e22) * (1.5 - e22) / e22 + 1.0,
              1e-12);
  EXPECT_NEAR(g_squared,
              2 * (0.5 * std::log(0.5 / e11) + 1.5 * std::log(1.5 / e22)),
              1e-12);
}

}  // namespace
}  // namespace quillon
