// The likelihood kernel and the evaluation of a given model.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/likelihood.h"

namespace quillon {
namespace {

const std::vector<std::size_t> kCounts = {2, 3};

TEST(LikelihoodKernel, MultipliesTheObservedOutcomes) {
  const arma::Col<double> column = {0.3, 0.7, 0.2, 0.5, 0.3};
  const std::vector<int> answered = {2, 3};
  const std::vector<int> half = {0, 3};
  const std::vector<int> none = {0, 0};
  EXPECT_DOUBLE_EQ(Likelihood<false>(answered, kCounts, column), 0.7 * 0.3);
  EXPECT_DOUBLE_EQ(Likelihood<true>(answered, kCounts, column), 0.7 * 0.3);
  EXPECT_DOUBLE_EQ(Likelihood<true>(half, kCounts, column), 0.3);
  EXPECT_EQ(Likelihood<true>(none, kCounts, column), 1.0);
  const std::vector<std::size_t> no_category;
  EXPECT_EQ(Likelihood<false>(Span<const int>(), no_category, column), 1.0);
}

// Two classes, three observations.
class ModelTest : public ::testing::Test {
 protected:
  arma::Mat<double> probs = arma::Mat<double>(
      {{0.3, 0.6}, {0.7, 0.4}, {0.2, 0.1}, {0.5, 0.1}, {0.3, 0.8}});
  std::vector<int> responses = {1, 1, 2, 3, 2, 2};
};

TEST_F(ModelTest, LikelihoodIsLaidOutClassByClass) {
  std::vector<double> likelihood(6, -1.0);
  ::Likelihood(responses, probs, kCounts, 3, 2, likelihood);
  const std::vector<double> expected = {0.3 * 0.2, 0.7 * 0.3, 0.7 * 0.5,
                                        0.6 * 0.1, 0.4 * 0.8, 0.4 * 0.1};
  for (std::size_t e = 0; e < 6; ++e) {
    EXPECT_DOUBLE_EQ(likelihood[e], expected[e]) << e;
  }
}

TEST_F(ModelTest, NothingIsWrittenWithoutObservationsOrClasses) {
  std::vector<double> likelihood(6, -1.0);
  ::Likelihood(responses, probs, kCounts, 0, 2, likelihood);
  ::Likelihood(responses, probs, kCounts, 3, 0, likelihood);
  EXPECT_EQ(likelihood, std::vector<double>(6, -1.0));
}

TEST_F(ModelTest, PosteriorNormalisesRowsWhateverThePriorsScale) {
  responses = {1, 1, 0, 3, 0, 0};
  // Observation 1 has an unnormalised prior; observation 2 answered nothing.
  const std::vector<double> prior = {0.5, 3.0, 0.25, 0.5, 1.0, 0.75};
  arma::Mat<double> posterior(3, 2);
  ::Posterior(responses, probs, kCounts, prior, 3, 2, posterior);
  const double a0 = 0.5 * 0.3 * 0.2, a1 = 0.5 * 0.6 * 0.1;
  EXPECT_DOUBLE_EQ(posterior(0, 0), a0 / (a0 + a1));
  const double b0 = 3.0 * 0.3, b1 = 1.0 * 0.8;
  EXPECT_DOUBLE_EQ(posterior(1, 0), b0 / (b0 + b1));
  EXPECT_DOUBLE_EQ(posterior(2, 0), 0.25);
  EXPECT_DOUBLE_EQ(posterior(2, 1), 0.75);
}

TEST_F(ModelTest, PosteriorOfAnImpossibleObservationIsNaN) {
  const std::vector<double> prior(6, 0.0);
  arma::Mat<double> posterior(3, 2);
  ::Posterior(responses, probs, kCounts, prior, 3, 2, posterior);
  EXPECT_TRUE(std::isnan(posterior(0, 0)));
  EXPECT_TRUE(std::isnan(posterior(2, 1)));
}

}  // namespace
}  // namespace quillon
