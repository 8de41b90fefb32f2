// The bootstrap test driver: reproducibility across thread counts, the order
// in which a sample's generator is used, and failures on worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "arma.h"
#include "blrt/blrt.h"
#include "blrt/random.h"
#include "blrt_test_models.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

const std::vector<std::size_t>& kCounts = test::kBlrtCounts;
const NOutcomes kOutcomes(kCounts.data(), kCounts.size());
const std::vector<double>& kPriorNull = test::kBlrtPriorNull;
const std::vector<double>& kProbNull = test::kBlrtProbNull;
const std::vector<double>& kPriorAlt = test::kBlrtPriorAlt;
const std::vector<double>& kProbAlt = test::kBlrtProbAlt;

std::vector<double> RunBlrt(std::size_t n_data, std::size_t n_bootstrap,
                            std::size_t n_rep, std::size_t n_thread,
                            std::uint32_t max_iter,
                            const std::vector<double>& prob_alt = kProbAlt) {
  std::vector<double> ratio(n_bootstrap, -1.0);
  Blrt blrt(kPriorNull, kProbNull, kPriorAlt, prob_alt, n_data, kOutcomes,
            n_bootstrap, n_rep, n_thread, max_iter, 1e-8, ratio);
  std::seed_seq seed_seq{7, 8, 9};
  blrt.SetSeed(seed_seq);
  blrt.Run();
  return ratio;
}

TEST(Blrt, ResultsDoNotDependOnTheThreadCount) {
  const std::vector<double> one = RunBlrt(150, 7, 3, 1, 200);
  for (double value : one) {
    EXPECT_TRUE(std::isfinite(value));
  }
  EXPECT_EQ(RunBlrt(150, 7, 3, 2, 200), one);
  EXPECT_EQ(RunBlrt(150, 7, 3, 4, 200), one);
  // More threads than samples: the surplus ones find nothing to do.
  EXPECT_EQ(RunBlrt(150, 7, 3, 9, 200), one);
}

// With max_iter = 0 every fit is one E-step on its starting probabilities,
// so the statistic can be recomputed from the draws: sample b's generator,
// seeded with value b of the seed sequence, first gives the random starts of
// repetitions 1 .. n_rep - 1 (null, then alternative, repetition by
// repetition), then the sample.
TEST(Blrt, SampleGeneratorIsUsedForStartsThenTheSample) {
  const std::size_t n_data = 60, n_bootstrap = 3;
  // A poor alternative (every class the same) makes some statistics
  // negative; they are stored as they are.
  const std::vector<double> poor_alt = {0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5,
                                        0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5,
                                        0.5, 0.5, 0.3, 0.4, 0.3, 0.5, 0.5};
  for (const std::vector<double>* prob_alt : {&kProbAlt, &poor_alt}) {
    for (std::size_t n_rep : {1, 3}) {
      const std::vector<double> ratio =
          RunBlrt(n_data, n_bootstrap, n_rep, 2, 0, *prob_alt);
      std::vector<std::uint32_t> seeds(n_bootstrap);
      std::seed_seq seed_seq{7, 8, 9};
      seed_seq.generate(seeds.begin(), seeds.end());
      for (std::size_t b = 0; b < n_bootstrap; ++b) {
        std::mt19937_64 rng(seeds[b]);
        std::vector<arma::Mat<double>> starts_null(1, arma::Mat<double>(
                                                          kProbNull.data(), 7, 2));
        std::vector<arma::Mat<double>> starts_alt(1, arma::Mat<double>(
                                                         prob_alt->data(), 7, 3));
        for (std::size_t rep = 1; rep < n_rep; ++rep) {
          starts_null.emplace_back(7, 2);
          RandomProb(kOutcomes, 2, rng, starts_null.back());
          starts_alt.emplace_back(7, 3);
          RandomProb(kOutcomes, 3, rng, starts_alt.back());
        }
        std::vector<int> sample(n_data * 3);
        Random(kPriorNull, kProbNull, n_data, kOutcomes, rng, sample);
        double best_null = -INFINITY, best_alt = -INFINITY;
        for (std::size_t rep = 0; rep < n_rep; ++rep) {
          best_null = std::max(best_null, test::LogLikelihoodUniformPrior(
                                              sample, n_data,
                                              starts_null[rep].memptr(), 2));
          best_alt = std::max(best_alt, test::LogLikelihoodUniformPrior(
                                            sample, n_data,
                                            starts_alt[rep].memptr(), 3));
        }
        EXPECT_NEAR(ratio[b], 2.0 * (best_alt - best_null), 1e-9)
            << "n_rep " << n_rep << ", sample " << b;
      }
      if (prob_alt == &poor_alt && n_rep == 1) {
        EXPECT_LT(*std::min_element(ratio.begin(), ratio.end()), 0.0);
      }
    }
  }
}

TEST(Blrt, NoSampleLeavesTheResultEmpty) {
  EXPECT_TRUE(RunBlrt(50, 0, 2, 3, 100).empty());
}

TEST(Blrt, ZeroThreadsFailsBeforeAnySample) {
  EXPECT_THROW(RunBlrt(50, 2, 2, 0, 100), std::length_error);
}

TEST(Blrt, AFailureOnAnyThreadReachesTheCaller) {
  // Buffers of n_data * n_category ints longer than a vector can hold: every
  // thread fails at once, none may end the process or be left running.
  const std::size_t n_data = std::size_t{1} << 61;
  for (std::size_t n_thread : {1, 2, 4}) {
    EXPECT_THROW(RunBlrt(n_data, 5, 2, n_thread, 100), std::length_error)
        << n_thread << " threads";
  }
}

TEST(Blrt, AStopCheckThatSaysNoChangesNothing) {
  const std::vector<double> plain = RunBlrt(150, 7, 3, 1, 200);
  for (std::size_t n_thread : {1, 2, 4}) {
    std::vector<double> ratio(7, -1.0);
    Blrt blrt(kPriorNull, kProbNull, kPriorAlt, kProbAlt, 150, kOutcomes, 7,
              3, n_thread, 200, 1e-8, ratio);
    std::seed_seq seed_seq{7, 8, 9};
    blrt.SetSeed(seed_seq);
    blrt.set_stop_check([] { return false; });
    blrt.Run();
    EXPECT_EQ(ratio, plain) << n_thread;
  }
}

TEST(Blrt, AStopEndsEveryRefitAndReachesTheCaller) {
  for (std::size_t n_thread : {1, 2, 4}) {
    // Refits that would run for 2^32 - 1 iterations on 1000 samples.
    std::vector<double> ratio(1000, -1.0);
    Blrt blrt(kPriorNull, kProbNull, kPriorAlt, kProbAlt, 200, kOutcomes,
              ratio.size(), 2, n_thread, UINT32_MAX,
              -std::numeric_limits<double>::infinity(), ratio);
    int n_asked = 0;
    blrt.set_stop_check([&n_asked] { return ++n_asked == 2; });
    EXPECT_THROW(blrt.Run(), Interrupted) << n_thread;
    EXPECT_EQ(n_asked, 2);
    EXPECT_EQ(ratio, std::vector<double>(ratio.size(), -1.0)) << n_thread;
  }
}

}  // namespace
}  // namespace quillon
