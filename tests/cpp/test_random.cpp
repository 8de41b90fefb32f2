// The bootstrap sample draw. Expected samples are recomputed here from the
// draw rule itself, step by step on raw generator outputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "blrt/random.h"
#include "reference_draw.h"

namespace quillon {
namespace {

using test::ReferenceDraw;

// The whole sample by the rule: class, then each category in order.
std::vector<int> ReferenceSample(const std::vector<double>& prior,
                                 const std::vector<double>& probs,
                                 std::size_t n_data,
                                 const std::vector<std::size_t>& counts,
                                 std::mt19937_64& rng) {
  std::size_t sum = 0;
  for (std::size_t count : counts) sum += count;
  std::vector<int> sample;
  for (std::size_t i = 0; i < n_data; ++i) {
    const int k = ReferenceDraw(prior, rng);
    std::size_t offset = k * sum;
    for (std::size_t count : counts) {
      const std::vector<double> weights(probs.begin() + offset,
                                        probs.begin() + offset + count);
      sample.push_back(ReferenceDraw(weights, rng) + 1);
      offset += count;
    }
  }
  return sample;
}

std::vector<int> Sample(const std::vector<double>& prior,
                        const std::vector<double>& probs, std::size_t n_data,
                        const std::vector<std::size_t>& counts,
                        std::mt19937_64& rng) {
  std::vector<int> responses(n_data * counts.size(), -7);
  Random(prior, probs, n_data, NOutcomes(counts.data(), counts.size()), rng,
         responses);
  return responses;
}

// Three classes; categories with 2, 1 and 3 outcomes, one of them zero.
const std::vector<std::size_t> kCounts = {2, 1, 3};
const std::vector<double> kPrior = {0.2, 0.5, 0.3};
const std::vector<double> kProbs = {0.9, 0.1, 1.0, 0.2, 0.3, 0.5,
                                    0.4, 0.6, 1.0, 0.0, 0.7, 0.3,
                                    0.5, 0.5, 1.0, 0.6, 0.2, 0.2};

TEST(Random, FollowsTheDrawRuleOnRawGeneratorOutputs) {
  for (std::uint64_t seed : {1u, 42u, 20240601u}) {
    std::mt19937_64 rng(seed), reference(seed);
    const std::vector<int> sample = Sample(kPrior, kProbs, 200, kCounts, rng);
    EXPECT_EQ(sample, ReferenceSample(kPrior, kProbs, 200, kCounts, reference))
        << "seed " << seed;
    // Exactly one output per class and per category with two or more
    // outcomes: 3 per observation.
    std::mt19937_64 counted(seed);
    counted.discard(200 * 3);
    EXPECT_EQ(rng(), counted()) << "seed " << seed;
  }
}

TEST(Random, DrawsWhatLibstdcxxDiscreteDistributionDraws) {
  // The rule is the one of libstdc++'s discrete_distribution<int>; under
  // that library the two must agree draw for draw.
  std::mt19937_64 rng(9), reference(9);
  const std::vector<int> sample = Sample(kPrior, kProbs, 100, kCounts, rng);
  std::discrete_distribution<int> class_draw(kPrior.begin(), kPrior.end());
  for (std::size_t i = 0; i < 100; ++i) {
    const int k = class_draw(reference);
    std::discrete_distribution<int> first(kProbs.begin() + 6 * k,
                                          kProbs.begin() + 6 * k + 2);
    std::discrete_distribution<int> third(kProbs.begin() + 6 * k + 3,
                                          kProbs.begin() + 6 * k + 6);
    EXPECT_EQ(sample[3 * i], first(reference) + 1);
    EXPECT_EQ(sample[3 * i + 1], 1);
    EXPECT_EQ(sample[3 * i + 2], third(reference) + 1);
  }
}

TEST(Random, FirstDrawsOfTheDefaultSeedWorkedByHand) {
  // Default seed 5489: the first outputs are 14514284786278117030 and
  // 4620546740167642908, so u = 0.7868... then 0.2504... With prior
  // (1, 1) the table is (0.5, 1): class 1. Class 1's table (0.2, 1) then
  // gives outcome 2 for u = 0.25.
  std::mt19937_64 rng;
  const std::vector<int> sample =
      Sample({1.0, 1.0}, {0.9, 0.1, 0.2, 0.8}, 1, {2}, rng);
  EXPECT_EQ(sample, std::vector<int>({2}));
}

TEST(Random, NoObservationTakesNoOutput) {
  std::mt19937_64 rng(3), reference(3);
  std::vector<int> responses(3, -7);
  Random(kPrior, kProbs, 0, NOutcomes(kCounts.data(), kCounts.size()), rng,
         responses);
  EXPECT_EQ(responses, std::vector<int>(3, -7));
  EXPECT_EQ(rng(), reference());
}

TEST(Random, OneClassDrawsNoClass) {
  // Outputs go to outcomes only: two per observation.
  const std::vector<double> probs(kProbs.begin() + 6, kProbs.begin() + 12);
  std::mt19937_64 rng(5), reference(5);
  const std::vector<int> sample = Sample({1.0}, probs, 40, kCounts, rng);
  EXPECT_EQ(sample, ReferenceSample({1.0}, probs, 40, kCounts, reference));
  std::mt19937_64 counted(5);
  counted.discard(40 * 2);
  EXPECT_EQ(rng(), counted());
  // Class 1 of kProbs gives outcome 1 of the last category probability 0.
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_NE(sample[3 * i + 2], 1);
  }
}

TEST(Random, ASingleOutcomeCategoryIsInvisibleToTheOthers) {
  const std::vector<std::size_t> without = {2, 3};
  std::vector<double> probs;
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t e : {0, 1, 3, 4, 5}) probs.push_back(kProbs[6 * k + e]);
  }
  std::mt19937_64 a(17), b(17);
  const std::vector<int> with_it = Sample(kPrior, kProbs, 60, kCounts, a);
  const std::vector<int> without_it = Sample(kPrior, probs, 60, without, b);
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(with_it[3 * i], without_it[2 * i]);
    EXPECT_EQ(with_it[3 * i + 1], 1);
    EXPECT_EQ(with_it[3 * i + 2], without_it[2 * i + 1]);
  }
}

TEST(Random, PriorWeightsAreNormalisedOnUse) {
  const std::vector<double> probs = {0.3, 0.7, 0.6, 0.4};
  std::mt19937_64 a(23), b(23);
  EXPECT_EQ(Sample({2.0, 2.0}, probs, 100, {2}, a),
            Sample({0.5, 0.5}, probs, 100, {2}, b));
}

}  // namespace
}  // namespace quillon
