// The saturated model of the answer patterns under missing at random.
// Expected values are worked out by hand: with one item always answered and
// the other sometimes missing, the maximum has a closed form (the first
// item's margin from every row, the second given the first from the
// complete rows).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "gof/saturated_mar.h"

namespace quillon {
namespace {

const std::vector<std::size_t> kCounts = {2, 2};
const NOutcomes kOutcomes(kCounts.data(), kCounts.size());

FitData Data(const std::vector<int>& responses, std::size_t n_data,
             const std::vector<double>& weights = {}) {
  return FitData::Categorical(responses, kOutcomes, n_data, 1)
      .with_weights(weights);
}

const FitControl kTight{100000, 1e-13};

// Rows of two yes/no items, 0 for missing.
std::vector<int> Rows(const std::vector<std::vector<int>>& rows) {
  std::vector<int> flat;
  for (const auto& row : rows) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

std::vector<double> Uniform(std::size_t n) {
  return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

TEST(SaturatedMar, CountsCellsAndCapsTheCount) {
  const std::vector<std::size_t> small = {2, 3, 4};
  EXPECT_EQ(SaturatedMar::CountCells(small), 24u);
  const std::vector<std::size_t> at_cap = {1000, 1000};
  EXPECT_EQ(SaturatedMar::CountCells(at_cap), SaturatedMar::kMaxCell);
  const std::vector<std::size_t> over = {1000, 1001};
  EXPECT_EQ(SaturatedMar::CountCells(over), SaturatedMar::kMaxCell + 1);
  // 2^70 would overflow 64 bits; the count stops at the cap instead.
  const std::vector<std::size_t> huge(70, 2);
  EXPECT_EQ(SaturatedMar::CountCells(huge), SaturatedMar::kMaxCell + 1);
  const std::vector<int> responses;
  const std::vector<std::size_t> wide(21, 2);
  EXPECT_THROW(SaturatedMar(FitData::Categorical(
                   responses, NOutcomes(wide.data(), wide.size()), 0, 1)),
               std::invalid_argument);
}

TEST(SaturatedMar, ModelCellsPutTheFirstItemFastest) {
  // Prior (0.25, 0.75); P(1,1) = 0.3125, P(2,1) = 0.125, P(1,2) = 0.375,
  // P(2,2) = 0.1875 (worked out in the goodness-of-fit tests).
  const std::vector<double> prior = {0.25, 0.75};
  const std::vector<double> probs = {0.5, 0.5, 0.25, 0.75, 0.75, 0.25, 0.5, 0.5};
  const std::vector<double> cells =
      SaturatedMar::ModelCells(prior, probs, kOutcomes, 2);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_DOUBLE_EQ(cells[0], 0.3125);
  EXPECT_DOUBLE_EQ(cells[1], 0.125);
  EXPECT_DOUBLE_EQ(cells[2], 0.375);
  EXPECT_DOUBLE_EQ(cells[3], 0.1875);
}

TEST(SaturatedMar, AnIncompleteRowWeighsTheSumOfItsConsistentCells) {
  const std::vector<int> responses = Rows({{2, 0}, {0, 1}, {2, 2}});
  SaturatedMar model(Data(responses, 3));
  const std::vector<double> cells = {0.1, 0.2, 0.3, 0.4};
  // (2,?) = cells 1 and 3, (?,1) = cells 0 and 1, (2,2) = cell 3.
  EXPECT_NEAR(model.LogLikelihood(cells),
              std::log(0.6) + std::log(0.3) + std::log(0.4), 1e-14);
}

TEST(SaturatedMar, CompleteRowsGiveTheirOwnProportionsInOneStep) {
  const std::vector<int> responses =
      Rows({{1, 1}, {1, 1}, {2, 1}, {1, 2}, {1, 2}, {1, 2}});
  SaturatedMar model(Data(responses, 6));
  model.Fit(Uniform(4), kTight);
  EXPECT_TRUE(model.is_converged());
  // The first M-step reaches the maximum; the second, which changes
  // nothing, is how EM sees that it has.
  EXPECT_EQ(model.get_n_iter(), 2u);
  const Span<const double> cells = model.GetCells();
  EXPECT_DOUBLE_EQ(cells[0], 2.0 / 6);
  EXPECT_DOUBLE_EQ(cells[1], 1.0 / 6);
  EXPECT_DOUBLE_EQ(cells[2], 3.0 / 6);
  EXPECT_EQ(cells[3], 0.0);
  EXPECT_NEAR(model.get_loglik(),
              2 * std::log(2.0 / 6) + std::log(1.0 / 6) + 3 * std::log(0.5),
              1e-13);
}

TEST(SaturatedMar, MonotoneMissingReachesTheClosedFormMaximum) {
  // Complete: (1,1) x3, (1,2) x1, (2,1) x1, (2,2) x3; the second item
  // missing: (1,?) x2, (2,?) x6. P(A=1) = 6/16, P(B=1 | A=1) = 3/4,
  // P(B=1 | A=2) = 1/4, so the cells are 18, 10, 6, 30 in 64ths. Near the
  // maximum the log-likelihood is flat to second order, so the cells settle
  // to about the square root of the tolerance.
  const std::vector<int> responses =
      Rows({{1, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 2}, {2, 2},
            {1, 0}, {1, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}});
  SaturatedMar model(Data(responses, 16));
  EXPECT_EQ(model.get_n_pattern(), 6u);
  EXPECT_EQ(model.get_total_weight(), 16.0);
  model.Fit(Uniform(4), kTight);
  EXPECT_TRUE(model.is_converged());
  const Span<const double> cells = model.GetCells();
  EXPECT_NEAR(cells[0], 18.0 / 64, 1e-6);
  EXPECT_NEAR(cells[1], 10.0 / 64, 1e-6);
  EXPECT_NEAR(cells[2], 6.0 / 64, 1e-6);
  EXPECT_NEAR(cells[3], 30.0 / 64, 1e-6);
  const double loglik = 3 * std::log(18.0 / 64) + std::log(6.0 / 64) +
                        std::log(10.0 / 64) + 3 * std::log(30.0 / 64) +
                        2 * std::log(24.0 / 64) + 6 * std::log(40.0 / 64);
  EXPECT_NEAR(model.get_loglik(), loglik, 1e-9);
  EXPECT_NEAR(model.LogLikelihood(cells), model.get_loglik(), 1e-14);
}

TEST(SaturatedMar, WeightsActAsRepeatedRows) {
  const std::vector<int> weighted_rows =
      Rows({{1, 1}, {1, 2}, {2, 1}, {2, 2}, {1, 0}, {2, 0}, {0, 2}});
  const std::vector<double> weights = {3, 1, 1, 3, 2, 6, 2};
  const std::vector<int> repeated_rows =
      Rows({{1, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 2}, {2, 2},
            {1, 0}, {1, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0},
            {0, 2}, {0, 2}});
  SaturatedMar weighted(Data(weighted_rows, 7, weights));
  SaturatedMar repeated(Data(repeated_rows, 18));
  EXPECT_EQ(weighted.get_total_weight(), 18.0);
  weighted.Fit(Uniform(4), kTight);
  repeated.Fit(Uniform(4), kTight);
  EXPECT_NEAR(weighted.get_loglik(), repeated.get_loglik(), 1e-10);
  for (std::size_t cell = 0; cell < 4; ++cell) {
    EXPECT_NEAR(weighted.GetCells()[cell], repeated.GetCells()[cell], 1e-9);
  }
}

TEST(SaturatedMar, RowsWithoutAnyAnswerChangeNothing) {
  const std::vector<int> responses = Rows({{1, 1}, {2, 0}, {0, 0}, {0, 2}});
  const std::vector<int> answered = Rows({{1, 1}, {2, 0}, {0, 2}});
  SaturatedMar with_blank(Data(responses, 4));
  SaturatedMar without(Data(answered, 3));
  EXPECT_EQ(with_blank.get_total_weight(), 3.0);
  EXPECT_EQ(with_blank.get_n_pattern(), 3u);
  with_blank.Fit(Uniform(4), kTight);
  without.Fit(Uniform(4), kTight);
  EXPECT_EQ(with_blank.get_loglik(), without.get_loglik());
}

TEST(SaturatedMar, NeverFallsBelowItsStart) {
  // A model's own cells as the start: EM only climbs from there, so the
  // saturated log-likelihood is at least the model's.
  const std::vector<double> prior = {0.25, 0.75};
  const std::vector<double> probs = {0.5, 0.5, 0.25, 0.75, 0.75, 0.25, 0.5, 0.5};
  const std::vector<int> responses =
      Rows({{1, 2}, {2, 0}, {0, 1}, {1, 1}, {2, 2}, {0, 2}, {1, 0}});
  SaturatedMar model(Data(responses, 7));
  const std::vector<double> start =
      SaturatedMar::ModelCells(prior, probs, kOutcomes, 2);
  const double start_loglik = model.LogLikelihood(start);
  model.Fit(start, FitControl{1, 0.0});
  EXPECT_EQ(model.get_n_iter(), 1u);
  EXPECT_FALSE(model.is_converged());
  const double one_step = model.get_loglik();
  EXPECT_GE(one_step, start_loglik);
  model.Fit(start, kTight);
  EXPECT_GE(model.get_loglik(), one_step);
}

TEST(SaturatedMar, ReachesCellsTheStartRulesOut) {
  // (2,?) and (?,2) alone: all weight on (2,2) gives probability 1 to both,
  // log-likelihood 0. The start gives (2,2) nothing; EM could never move
  // weight there from an exact zero.
  const std::vector<int> responses = Rows({{2, 0}, {0, 2}});
  SaturatedMar model(Data(responses, 2));
  const std::vector<double> start = {0.5, 0.25, 0.25, 0.0};
  model.Fit(start, FitControl{100000, 1e-12});
  EXPECT_TRUE(model.is_converged());
  EXPECT_GT(model.get_loglik(), -1e-6);
  EXPECT_GT(model.GetCells()[3], 1 - 1e-6);
}

TEST(SaturatedMar, WithoutAnAnsweredRowTheLikelihoodIsOne) {
  const std::vector<int> responses = Rows({{0, 0}});
  SaturatedMar model(Data(responses, 1));
  model.Fit(Uniform(4), kTight);
  EXPECT_TRUE(model.is_converged());
  EXPECT_EQ(model.get_loglik(), 0.0);
  EXPECT_EQ(model.get_total_weight(), 0.0);
}

TEST(SaturatedMar, OdometerVisitsEveryConsistentCellOnce) {
  // Three items of 2, 3 and 2 outcomes; (?, ?, 2) is consistent with the
  // six cells whose third item is 2: indices 6 to 11.
  const std::vector<std::size_t> counts = {2, 3, 2};
  const std::vector<int> responses = {0, 0, 2};
  SaturatedMar model(FitData::Categorical(
      responses, NOutcomes(counts.data(), counts.size()), 1, 1));
  for (std::size_t cell = 0; cell < 12; ++cell) {
    std::vector<double> cells(12, 0.0);
    cells[cell] = 1.0;
    EXPECT_EQ(model.LogLikelihood(cells), cell >= 6 ? 0.0 : -INFINITY)
        << "cell " << cell;
  }
}

}  // namespace
}  // namespace quillon
