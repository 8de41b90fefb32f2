// Random outcome probabilities: the draw rule and the normalisation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

// The first two outputs of std::mt19937_64 under its default seed 5489, as
// published with the C++ standard's engine definition and the reference
// implementation of MT19937-64.
constexpr unsigned long long kFirstOutput = 14514284786278117030ULL;
constexpr unsigned long long kSecondOutput = 4620546740167642908ULL;

TEST(UniformDraw, IsOneOutputTimesTwoToTheMinus64) {
  std::mt19937_64 rng;  // seed 5489
  EXPECT_EQ(UniformDraw(rng), static_cast<double>(kFirstOutput) * 0x1p-64);
  EXPECT_EQ(UniformDraw(rng), static_cast<double>(kSecondOutput) * 0x1p-64);
}

TEST(UniformDraw, NeverReturnsOne) {
  // An engine whose output rounds to 2^64 when converted to double.
  std::mt19937_64 rng;
  rng.seed(1);
  for (int i = 0; i < 100000; ++i) {
    const double u = UniformDraw(rng);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(RandomProb, DrawsEveryElementThenNormalisesEachBlock) {
  const std::vector<std::size_t> counts = {2, 1, 3};
  NOutcomes n_outcomes(counts.data(), counts.size());
  arma::Mat<double> prob(6, 2);
  std::mt19937_64 rng;
  RandomProb(n_outcomes, 2, rng, prob);

  // Independently: the 12 raw outputs of the default-seeded engine.
  std::mt19937_64 reference;
  std::vector<double> raw(12);
  for (double& value : raw) {
    value = static_cast<double>(reference()) * 0x1p-64;
  }
  EXPECT_EQ(raw[0], static_cast<double>(kFirstOutput) * 0x1p-64);
  for (std::size_t c = 0; c < 2; ++c) {
    const double* r = raw.data() + 6 * c;
    EXPECT_DOUBLE_EQ(prob(0, c), r[0] / (r[0] + r[1]));
    EXPECT_DOUBLE_EQ(prob(1, c), r[1] / (r[0] + r[1]));
    // A single-outcome category is certain.
    EXPECT_EQ(prob(2, c), 1.0);
    const double total = r[3] + r[4] + r[5];
    for (int k = 3; k < 6; ++k) {
      EXPECT_DOUBLE_EQ(prob(k, c), r[k] / total);
    }
  }
  // Exactly sum * n_cluster outputs were consumed.
  EXPECT_EQ(rng(), reference());
}

TEST(RandomProb, NothingToDrawWithoutClustersOrOutcomes) {
  std::mt19937_64 rng, reference;
  const std::vector<std::size_t> counts = {2, 3};
  arma::Mat<double> empty(5, 0);
  RandomProb(NOutcomes(counts.data(), 2), 0, rng, empty);
  EXPECT_EQ(rng(), reference());
}

TEST(RandomProb, TooFewColumnsFailsWithArmadillosBoundsError) {
  const std::vector<std::size_t> counts = {2};
  arma::Mat<double> prob(2, 1);
  std::mt19937_64 rng;
  EXPECT_THROW(RandomProb(NOutcomes(counts.data(), 1), 2, rng, prob),
               std::logic_error);
}

TEST(RandomInitialProb, FillsRepetitionBlocksFromOneGenerator) {
  const std::vector<std::size_t> counts = {2, 2};
  NOutcomes n_outcomes(counts.data(), counts.size());
  std::mt19937_64 rng(7), reference(7);
  const std::vector<double> all = RandomInitialProb(n_outcomes, 3, 2, rng);
  ASSERT_EQ(all.size(), 2u * 4u * 3u);
  for (std::size_t rep = 0; rep < 2; ++rep) {
    arma::Mat<double> block(4, 3);
    RandomProb(n_outcomes, 3, reference, block);
    for (std::size_t e = 0; e < 12; ++e) {
      EXPECT_EQ(all[rep * 12 + e], block(e));
    }
  }
}

}  // namespace
}  // namespace quillon
