// The count (Poisson) items in the mixed fitter against computations of
// their own: probabilities from y! and the rate, the one-class rate as the
// observed mean, the count items beside normal items without covariances,
// and the start draw of a model without normal items.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "arma.h"
#include "em/em_algorithm_mixed.h"
#include "mixed_test_model.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// log(y! ) as a sum of logarithms, and R's dpois(y, rate, log = TRUE).
double LogPoisson(double y, double rate) {
  double log_factorial = 0.0;
  for (double k = 2.0; k <= y; k += 1.0) {
    log_factorial += std::log(k);
  }
  return y * std::log(rate) - rate - log_factorial;
}

// Two count items and one normal item without covariances, two classes
// with priors 0.25 and 0.75. The second observation misses its first
// count, the third its normal value, the fourth everything.
TEST(CountItems, LogLikelihoodIsThePoissonProbability) {
  MixedModel model;
  model.n_normal = 1;
  model.n_count = 2;
  model.rows = {1.5, 0, 3, -0.5, kNaN, 7, kNaN, 12, 1, kNaN, kNaN, kNaN};
  // Per class: mean, variance, then the two rates.
  const std::vector<double> block = {0.0, 1.0, 0.5, 2.0,
                                     1.0, 2.0, 6.0, 3.0};
  const std::vector<double> prior = {0.25, 0.75};
  for (const bool is_equal : {false, true}) {
    model.is_equal_variance = is_equal;
    const MixedRun run = RunMixed<true>(model, block, 0, 0.0, &prior);
    double expected = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      const double* row = model.rows.data() + 3 * i;
      double total = 0.0;
      for (std::size_t c = 0; c < 2; ++c) {
        const double* v = block.data() + 4 * c;
        double log_f = 0.0;
        if (!std::isnan(row[0])) {
          log_f += -0.5 * (row[0] - v[0]) * (row[0] - v[0]) / v[1] -
                   0.5 * std::log(2.0 * kPi * v[1]);
        }
        for (std::size_t k = 0; k < 2; ++k) {
          if (!std::isnan(row[1 + k])) {
            log_f += LogPoisson(row[1 + k], v[2 + k]);
          }
        }
        total += prior[c] * std::exp(log_f);
      }
      expected += std::log(total);
    }
    EXPECT_NEAR(run.ln_l, expected, 1e-12 * std::fabs(expected));
  }
}

// One class: each rate is the (weighted) mean of the item's observed
// counts, and the log-likelihood the sum of the log probabilities there.
TEST(CountItems, OneClassRateIsTheObservedMean) {
  MixedModel model;
  model.n_count = 2;
  model.n_class = 1;
  model.rows = {0, 4, 2, kNaN, 5, 1, 1, 0, kNaN, 3, 3, 2};
  model.weights = {1.0, 2.0, 0.5, 1.0, 1.5, 1.0};
  const MixedRun run = RunMixed<true>(model, {1.0, 1.0}, 20, 1e-13);
  double expected = 0.0;
  for (std::size_t k = 0; k < 2; ++k) {
    double sum = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      const double y = model.rows[2 * i + k];
      if (!std::isnan(y)) {
        sum += model.weights[i] * y;
        total += model.weights[i];
      }
    }
    EXPECT_NEAR(run.block[k], sum / total, 1e-14) << k;
    for (std::size_t i = 0; i < 6; ++i) {
      const double y = model.rows[2 * i + k];
      if (!std::isnan(y)) {
        expected += model.weights[i] * LogPoisson(y, sum / total);
      }
    }
  }
  EXPECT_NEAR(run.ln_l, expected, 1e-12 * std::fabs(expected));
  EXPECT_FALSE(run.is_rate_floored);
  EXPECT_EQ(run.n_parameter, 2u);
}

// Without normal items the draw is the categorical block's and one rate per
// count item and class, nothing for the normal items.
TEST(CountItems, StartDrawWithoutNormalItems) {
  MixedModel model;
  model.n_outcomes = {2};
  model.n_count = 1;
  model.rows = {1, 0, 2, 3, 1, 5, 2, 1};
  const std::vector<std::size_t> outcomes = model.fitter_outcomes();
  std::vector<double> posterior(8), prior(8), block(6);
  const std::vector<double> start = {0.5, 0.5, 1.0, 0.4, 0.6, 3.0};
  EmAlgorithmMixed<false> fitter(
      MixedDataOf(model, outcomes), model.values(), Span<const double>(start),
      FitControl{1, 0.0},
      FitResults{Span<double>(posterior), Span<double>(prior),
                 Span<double>(block), Span<double>()});
  arma::Mat<double> drawn(3, 2);
  std::mt19937_64 rng(3);
  fitter.DrawStart(rng, drawn);
  std::mt19937_64 skipped(3);
  skipped.discard(3 * 2 + 2);
  EXPECT_EQ(rng(), skipped());
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR(drawn(0, c) + drawn(1, c), 1.0, 1e-15);
    EXPECT_GE(drawn(2, c), 0.5 * 9.0 / 4.0);
    EXPECT_LT(drawn(2, c), 1.5 * 9.0 / 4.0);
  }
}

// log(y!) from its table and from Stirling's series, against std::lgamma
// (single-threaded here) and, for small y, against a product.
TEST(CountItems, LogFactorialIsTheLogOfTheFactorial) {
  EXPECT_EQ(LogFactorial(0.0), 0.0);
  EXPECT_EQ(LogFactorial(1.0), 0.0);
  EXPECT_NEAR(LogFactorial(5.0), std::log(120.0), 1e-14);
  for (const double y : {2.0, 17.0, 254.0, 255.0, 256.0, 257.0, 300.0, 1e4,
                         1e6, 1e9}) {
    const double expected = std::lgamma(y + 1.0);
    EXPECT_NEAR(LogFactorial(y), expected, 1e-14 * expected) << y;
  }
}

}  // namespace
}  // namespace quillon
