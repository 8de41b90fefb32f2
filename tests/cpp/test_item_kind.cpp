// The categorical item kind through its own members, on fixtures small
// enough to work out by hand: the density, the statistics and the M-step
// update, with every answer given and with answers missing, for a class
// count fixed at compile time and for any count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "arma.h"
#include "model/categorical_item.h"

namespace quillon {
namespace {

// Two items of 2 and 3 outcomes, two classes.
const std::vector<std::size_t> kCounts = {2, 3};
constexpr std::size_t kClass = 2;

// Observation i's posterior weights of classes 0 and 1.
const std::vector<std::vector<double>> kWeights = {
    {0.25, 0.75}, {0.5, 0.5}, {1.0, 0.0}};

// Runs the kind's statistics pass over `rows` (one row of two codes per
// observation) and its update of both classes, the class count fixed at
// compile time (kCluster 2) or not (0).
template <typename Items, std::size_t kCluster>
arma::Mat<double> MStep(const std::vector<std::vector<int>>& rows,
                        std::vector<double>& answered) {
  const Items items(Span<const std::size_t>(kCounts), answered.data());
  std::vector<double> counts(items.n_count_row() * kClass, -1.0);
  items.BeginStatistics(counts.data(), kClass);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    items.template AddStatistics<kCluster>(rows[i].data(), kWeights[i].data(),
                                           counts.data(), kClass);
  }
  arma::Mat<double> block(5, kClass, arma::fill::zeros);
  items.EndStatistics(counts.data(), kClass, block);
  for (std::size_t c = 0; c < kClass; ++c) {
    double class_weight = 0.0;
    for (const auto& weight : kWeights) {
      class_weight += weight[c];
    }
    items.Update(c, class_weight, block);
  }
  return block;
}

// The outcome probabilities worked out by hand: the posterior weight of the
// observations that gave each outcome, over the class's weight (1.75 and
// 1.25) or, with missing answers, over the weight of those that answered
// the item.
TEST(CategoricalItemKind, MStepIsTheWeightedShareOfEachOutcome) {
  struct Case {
    std::string name;
    bool is_missing;
    std::vector<std::vector<int>> rows;
    std::vector<double> class0, class1;
  };
  const std::vector<Case> cases = {
      {"every answer given", false, {{1, 3}, {2, 1}, {2, 2}},
       {1.0 / 7, 6.0 / 7, 2.0 / 7, 4.0 / 7, 1.0 / 7},
       {0.6, 0.4, 0.4, 0.0, 0.6}},
      // Observation 1 left item 2 out: item 2's weights are 1.25 and 0.75.
      {"one answer missing", true, {{1, 3}, {2, 0}, {2, 2}},
       {1.0 / 7, 6.0 / 7, 0.0, 0.8, 0.2},
       {0.6, 0.4, 0.0, 0.0, 1.0}},
  };
  for (const Case& test_case : cases) {
    for (const bool is_fixed : {false, true}) {
      std::vector<double> answered(kCounts.size() * kClass, -1.0);
      arma::Mat<double> block;
      if (test_case.is_missing) {
        block = is_fixed
                    ? MStep<CategoricalItems<SkipMissingAnswers>, 2>(
                          test_case.rows, answered)
                    : MStep<CategoricalItems<SkipMissingAnswers>, 0>(
                          test_case.rows, answered);
      } else {
        block = is_fixed ? MStep<CategoricalItems<AllAnswers>, 2>(
                               test_case.rows, answered)
                         : MStep<CategoricalItems<AllAnswers>, 0>(
                               test_case.rows, answered);
      }
      for (std::size_t row = 0; row < 5; ++row) {
        EXPECT_NEAR(block(row, 0), test_case.class0[row], 1e-15)
            << test_case.name << ", fixed count " << is_fixed << ", row "
            << row;
        EXPECT_NEAR(block(row, 1), test_case.class1[row], 1e-15)
            << test_case.name << ", fixed count " << is_fixed << ", row "
            << row;
      }
      if (test_case.is_missing) {
        // Entry j * 2 + c: class c's weight of the answers to item j.
        const std::vector<double> expected = {1.75, 1.25, 1.25, 0.75};
        for (std::size_t e = 0; e < expected.size(); ++e) {
          EXPECT_DOUBLE_EQ(answered[e], expected[e]) << test_case.name;
        }
      }
    }
  }
}

// The density of a row is the product of its outcomes' probabilities, a
// missing answer a factor of 1, whether the class count is fixed or not;
// the column form gives the same product for each class.
TEST(CategoricalItemKind, DensityIsTheProductOfTheObservedOutcomes) {
  arma::Mat<double> block = {{0.3, 0.9},
                             {0.7, 0.1},
                             {0.2, 0.5},
                             {0.5, 0.25},
                             {0.3, 0.25}};
  const CategoricalItems<SkipMissingAnswers> items{
      Span<const std::size_t>(kCounts)};
  std::vector<double> laid_out(5 * kClass);
  items.LayOut(block, laid_out.data());
  EXPECT_EQ(laid_out[3 * kClass + 1], 0.25);
  EXPECT_EQ(laid_out[1 * kClass + 0], 0.7);
  struct Case {
    std::vector<std::uint8_t> row;
    double class0, class1;
  };
  const std::vector<Case> cases = {{{2, 3}, 0.7 * 0.3, 0.1 * 0.25},
                                   {{1, 0}, 0.3, 0.9},
                                   {{0, 2}, 0.5, 0.25},
                                   {{0, 0}, 1.0, 1.0}};
  for (const Case& test_case : cases) {
    double fixed[2] = {1.0, 1.0};
    std::vector<double> any(kClass, 1.0);
    items.MultiplyDensity<2>(test_case.row.data(), laid_out.data(), fixed,
                             kClass);
    items.MultiplyDensity<0>(test_case.row.data(), laid_out.data(),
                             any.data(), kClass);
    const double expected[2] = {test_case.class0, test_case.class1};
    for (std::size_t c = 0; c < kClass; ++c) {
      EXPECT_DOUBLE_EQ(fixed[c], expected[c]) << int(test_case.row[0]);
      EXPECT_DOUBLE_EQ(any[c], expected[c]) << int(test_case.row[0]);
      EXPECT_DOUBLE_EQ(items.Likelihood(test_case.row.data(), block.colptr(c)),
                       expected[c]);
    }
  }
}

// Free parameters: per class, every item's outcomes less one; SQUAREM's
// check keeps probabilities only.
TEST(CategoricalItemKind, CountsItsFreeParametersAndAdmitsProbabilities) {
  const std::vector<std::size_t> counts = {2, 3, 4};
  const CategoricalItems<AllAnswers> items{Span<const std::size_t>(counts)};
  EXPECT_EQ(items.FreeParameterCount(1), 6u);
  EXPECT_EQ(items.FreeParameterCount(3), 18u);
  EXPECT_EQ(items.n_count_row(), 9u);
  EXPECT_EQ(items.n_value(), 3u);
  struct Case {
    double value;
    bool is_admissible;
  };
  const std::vector<Case> cases = {
      {0.0, true},
      {1.0, true},
      {0.5, true},
      {-std::numeric_limits<double>::denorm_min(), false},
      {std::nextafter(1.0, 2.0), false},
      {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const Case& test_case : cases) {
    EXPECT_EQ(CategoricalItems<AllAnswers>::IsAdmissible(test_case.value),
              test_case.is_admissible)
        << test_case.value;
  }
}

}  // namespace
}  // namespace quillon
