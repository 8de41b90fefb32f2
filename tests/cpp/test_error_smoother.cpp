// Smoothing of outcome probabilities and the smoothing calculators.
#include <gtest/gtest.h>

#include <vector>

#include "error/regularised_error.h"
#include "error/smoother.h"
#include "error/standard_error.h"
#include "error/standard_error_regress.h"
#include "error_fixture.h"

namespace quillon {
namespace {

TEST(Smoother, AddsOnePseudoObservationPerOutcome) {
  // Class 0 has expected size 10 (all the posterior mass), class 1 none.
  const std::vector<std::size_t> counts = {2, 3};
  const std::vector<double> probs = {0.0, 1.0, 0.5, 0.5, 0.0,
                                     1.0, 0.0, 0.2, 0.3, 0.5};
  std::vector<double> posterior(20, 0.0);
  std::fill(posterior.begin(), posterior.begin() + 10, 1.0);
  const std::vector<double> prior(20, 0.5);
  Smoother smoother(probs, prior, posterior, 10, counts, 2);
  smoother.Smooth();
  const std::vector<double> expected = {1.0 / 12, 11.0 / 12, 6.0 / 13, 6.0 / 13,
                                        1.0 / 13,
                                        // A class of size 0 becomes uniform.
                                        0.5, 0.5, 1.0 / 3, 1.0 / 3, 1.0 / 3};
  const Span<double> smoothed = smoother.get_probs();
  ASSERT_EQ(smoothed.size(), expected.size());
  for (std::size_t e = 0; e < expected.size(); ++e) {
    EXPECT_DOUBLE_EQ(smoothed[e], expected[e]) << e;
  }
  EXPECT_NEAR(smoothed[2] + smoothed[3] + smoothed[4], 1.0, 1e-15);
  // The prior and posterior copies are kept as they were.
  EXPECT_EQ(std::vector<double>(smoother.get_prior().begin(),
                                smoother.get_prior().end()),
            prior);
  EXPECT_EQ(std::vector<double>(smoother.get_posterior().begin(),
                                smoother.get_posterior().end()),
            posterior);
}

TEST(Smoother, GeneralFormWeighsAndShiftsEveryValue) {
  std::vector<double> values = {0.0, 0.5, 1.0};
  Smoother::Smooth(4.0, 2.0, 6.0, values);
  EXPECT_EQ(values, (std::vector<double>{0.2, 0.4, 0.6}));
  Smoother::Smooth(4.0, 2.0, 6.0, Span<double>());
}

// The smoothed probabilities of the small model, written out from the rule
// (n(k) p + 1) / (n(k) + n_outcomes[j]); n(0) = 1.6, n(1) = 1.4.
std::vector<double> SmoothedSmallModel() {
  const double n0 = 1.6, n1 = 1.4;
  return {(n0 * 0.3 + 1) / (n0 + 2), (n0 * 0.7 + 1) / (n0 + 2),
          (n0 * 0.2 + 1) / (n0 + 3), (n0 * 0.5 + 1) / (n0 + 3),
          (n0 * 0.3 + 1) / (n0 + 3), (n1 * 0.6 + 1) / (n1 + 2),
          (n1 * 0.4 + 1) / (n1 + 2), (n1 * 0.1 + 1) / (n1 + 3),
          (n1 * 0.1 + 1) / (n1 + 3), (n1 * 0.8 + 1) / (n1 + 3)};
}

void ExpectSameErrors(const SmallModel& actual, const SmallModel& expected) {
  for (std::size_t c = 0; c < actual.prior_error.size(); ++c) {
    EXPECT_NEAR(actual.prior_error[c], expected.prior_error[c],
                1e-10 * expected.prior_error[c])
        << c;
  }
  for (std::size_t e = 0; e < actual.probs_error.size(); ++e) {
    EXPECT_NEAR(actual.probs_error[e], expected.probs_error[e],
                1e-10 * expected.probs_error[e])
        << e;
  }
}

TEST(RegularisedError, EqualsThePlainErrorsAtSmoothedProbabilities) {
  SmallModel smooth;
  const std::vector<double> fitted = smooth.probs;
  RegularisedError(smooth.responses, smooth.probs, smooth.prior,
                   smooth.posterior, smooth.n_data, smooth.n_outcomes(),
                   smooth.n_cluster, smooth.prior_error, smooth.probs_error)
      .Calc();
  EXPECT_EQ(smooth.probs, fitted);

  SmallModel plain;
  plain.probs = SmoothedSmallModel();
  StandardError(plain.responses, plain.probs, plain.prior, plain.posterior,
                plain.n_data, plain.n_outcomes(), plain.n_cluster,
                plain.prior_error, plain.probs_error)
      .Calc();
  ExpectSameErrors(smooth, plain);
}

TEST(RegularisedErrorRegress, EqualsThePlainErrorsAtSmoothedProbabilities) {
  // One constant feature keeps the small model's 3 x 7 score; the eigen
  // solver truncates it to the same pseudo-inverse as the SVD would.
  SmallModel smooth;
  const std::vector<double> fitted = smooth.probs;
  RegularisedErrorRegress(
      smooth.features, smooth.responses, smooth.probs, smooth.prior,
      smooth.posterior, smooth.n_data, 1, smooth.n_outcomes(), smooth.n_cluster,
      smooth.prior_error, smooth.probs_error, smooth.regress_coeff_error)
      .Calc();
  EXPECT_EQ(smooth.probs, fitted);

  SmallModel plain;
  plain.probs = SmoothedSmallModel();
  StandardErrorRegress(plain.features, plain.responses, plain.probs,
                       plain.prior, plain.posterior, plain.n_data, 1,
                       plain.n_outcomes(), plain.n_cluster, plain.prior_error,
                       plain.probs_error, plain.regress_coeff_error)
      .Calc();
  ExpectSameErrors(smooth, plain);
  EXPECT_NEAR(smooth.regress_coeff_error[0], plain.regress_coeff_error[0],
              1e-10 * plain.regress_coeff_error[0]);
}

}  // namespace
}  // namespace quillon
