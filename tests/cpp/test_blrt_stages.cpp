// The staged bootstrap refits: counted answer patterns, the order in which a
// sample's generator is used, maxima equal to those of refits that run every
// start to the end, and statistics that do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "arma.h"
#include "blrt/blrt.h"
#include "blrt/blrt_model_fit.h"
#include "blrt/design_blrt.h"
#include "blrt/patterns.h"
#include "blrt/random.h"
#include "blrt_test_models.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

const std::vector<std::size_t>& kCounts = test::kBlrtCounts;
const NOutcomes kOutcomes(kCounts.data(), kCounts.size());

TEST(PatternCounts, CountsEachDistinctRowInLexicographicOrder) {
  // Six rows of two codes: (1,2) three times, (2,1) twice, (1,1) once.
  const std::vector<int> rows = {1, 2, 2, 1, 1, 2, 1, 1, 2, 1, 1, 2};
  PatternCounts patterns;
  patterns.Count(rows, 6, 2);
  ASSERT_EQ(patterns.n_pattern(), 3u);
  const std::vector<int> expected_rows = {1, 1, 1, 2, 2, 1};
  EXPECT_TRUE(std::equal(expected_rows.begin(), expected_rows.end(),
                         patterns.patterns().begin()));
  const std::vector<double> expected_counts = {1, 3, 2};
  EXPECT_TRUE(std::equal(expected_counts.begin(), expected_counts.end(),
                         patterns.counts().begin()));
  // Reused for a smaller sample with missing codes: nothing of the first
  // is left, and the rows' order does not matter.
  const std::vector<int> second = {0, 2, 0, 2, -1, 2};
  patterns.Count(second, 3, 2);
  ASSERT_EQ(patterns.n_pattern(), 2u);
  EXPECT_EQ(patterns.patterns()[0], -1);
  EXPECT_EQ(patterns.counts()[0], 1.0);
  EXPECT_EQ(patterns.counts()[1], 2.0);
}

std::vector<double> RunStaged(std::size_t n_data, std::size_t n_bootstrap,
                              std::size_t n_rep, std::size_t n_thread,
                              std::uint32_t max_iter, Staging stages,
                              bool accelerate,
                              RefitRules rules = RefitRules{}) {
  std::vector<double> ratio(n_bootstrap, -1.0);
  Blrt blrt(BlrtModel{test::kBlrtPriorNull, test::kBlrtProbNull},
            BlrtModel{test::kBlrtPriorAlt, test::kBlrtProbAlt}, n_data,
            kOutcomes, n_bootstrap,
            FitControl{max_iter, 1e-8, n_rep, n_thread, accelerate, stages},
            ratio);
  blrt.set_refit_rules(rules);
  std::seed_seq seed_seq{7, 8, 9};
  blrt.SetSeed(seed_seq);
  blrt.Run();
  return ratio;
}

// With max_iter = 0 every start is one E-step and counts, so the statistic
// is the best starting log-likelihood of each model: sample b's generator,
// seeded with value b of the seed sequence, first gives the sample, then
// the random starts of repetitions 1 .. n_rep - 1 (null, then alternative,
// repetition by repetition).
TEST(BlrtStages, TheSampleIsDrawnBeforeTheStarts) {
  const std::size_t n_data = 60, n_bootstrap = 3, n_rep = 3;
  for (std::size_t n_long : {1, 2, 3}) {
    const std::vector<double> ratio =
        RunStaged(n_data, n_bootstrap, n_rep, 2, 0, Staging{n_long, 5}, false);
    std::vector<std::uint32_t> seeds(n_bootstrap);
    std::seed_seq seed_seq{7, 8, 9};
    seed_seq.generate(seeds.begin(), seeds.end());
    for (std::size_t b = 0; b < n_bootstrap; ++b) {
      std::mt19937_64 rng(seeds[b]);
      std::vector<int> sample(n_data * kCounts.size());
      Random(test::kBlrtPriorNull, test::kBlrtProbNull, n_data, kOutcomes,
             rng, sample);
      double best_null = test::LogLikelihoodUniformPrior(
          sample, n_data, test::kBlrtProbNull.data(), 2);
      double best_alt = test::LogLikelihoodUniformPrior(
          sample, n_data, test::kBlrtProbAlt.data(), 3);
      for (std::size_t rep = 1; rep < n_rep; ++rep) {
        arma::Mat<double> start_null(kOutcomes.sum(), 2);
        RandomProb(kOutcomes, 2, rng, start_null);
        arma::Mat<double> start_alt(kOutcomes.sum(), 3);
        RandomProb(kOutcomes, 3, rng, start_alt);
        best_null = std::max(best_null, test::LogLikelihoodUniformPrior(
                                            sample, n_data,
                                            start_null.memptr(), 2));
        best_alt = std::max(best_alt, test::LogLikelihoodUniformPrior(
                                          sample, n_data, start_alt.memptr(),
                                          3));
      }
      EXPECT_NEAR(ratio[b], 2.0 * (best_alt - best_null), 1e-9)
          << "n_long " << n_long << ", sample " << b;
    }
  }
}

TEST(BlrtStages, ResultsDoNotDependOnTheThreadCount) {
  // With and without SQUAREM's backtracking (RefitRules::backtrack).
  for (bool accelerate : {false, true}) {
    for (bool backtrack : {false, true}) {
      RefitRules rules;
      rules.backtrack = backtrack;
      for (std::size_t n_long : {1, 2, 4}) {
        const Staging stages{n_long, 5};
        const std::vector<double> one =
            RunStaged(150, 7, 4, 1, 200, stages, accelerate, rules);
        for (double value : one) {
          EXPECT_TRUE(std::isfinite(value));
        }
        EXPECT_EQ(RunStaged(150, 7, 4, 2, 200, stages, accelerate, rules),
                  one);
        EXPECT_EQ(RunStaged(150, 7, 4, 4, 200, stages, accelerate, rules),
                  one);
      }
    }
  }
}

TEST(BlrtStages, DesignResultsDoNotDependOnTheThreadCount) {
  // Missing answers in a scattered pattern, each person's own prior.
  const std::size_t n_data = 120;
  std::vector<int> observed(n_data * kCounts.size(), 1);
  std::vector<double> prior(2 * n_data);
  for (std::size_t i = 0; i < n_data; ++i) {
    observed[i * kCounts.size() + i % 3] = (i % 4 == 0) ? 0 : 1;
    prior[i] = 0.2 + 0.6 * static_cast<double>(i % 5) / 4.0;
    prior[n_data + i] = 1.0 - prior[i];
  }
  const FitData data = FitData::Categorical(observed, kOutcomes, n_data, 2);
  const auto run = [&](std::size_t n_thread) {
    std::vector<double> ratio(6, -1.0);
    DesignBlrt blrt(data, BlrtModel{prior, test::kBlrtProbNull},
                    BlrtModel{Span<const double>(), test::kBlrtProbAlt}, 6,
                    FitControl{300, 1e-8, 4, n_thread, true, Staging{2, 5}},
                    ratio);
    std::seed_seq seed_seq{4, 5};
    blrt.SetSeed(seed_seq);
    blrt.Run();
    return ratio;
  };
  const std::vector<double> one = run(1);
  for (double value : one) {
    EXPECT_TRUE(std::isfinite(value));
  }
  EXPECT_EQ(run(2), one);
  EXPECT_EQ(run(3), one);
}

// Two well separated classes of 400 people: one maximum, which every start
// finds. Refits of the counted patterns in stages, with or without SQUAREM,
// reach the log-likelihood of every start run to the end on the rows.
TEST(BlrtStages, StagedRefitsReachTheMaximumOfOneStageRefits) {
  const std::size_t n_data = 400, n_rep = 6;
  const std::vector<double> prior = {0.45, 0.55};
  const std::vector<double> probs = {0.9, 0.1, 0.8, 0.1, 0.1, 0.9, 0.1,
                                     0.1, 0.9, 0.1, 0.1, 0.8, 0.1, 0.9};
  std::mt19937_64 rng(11);
  std::vector<int> sample(n_data * kCounts.size());
  Random(prior, probs, n_data, kOutcomes, rng, sample);
  PatternCounts patterns;
  patterns.Count(sample, n_data, kCounts.size());
  const FitData rows = FitData::Categorical(sample, kOutcomes, n_data, 2);
  const FitData counted = FitData::Categorical(patterns.patterns(), kOutcomes,
                                               patterns.n_pattern(), 2)
                              .with_weights(patterns.counts());
  const std::atomic<bool> no_stop{false};
  const auto fit = [&](bool is_staged, const Staging& stages, bool accelerate) {
    BlrtModelFit model(probs, 2, kOutcomes.sum(), n_rep, n_data);
    std::mt19937_64 draws(5);
    for (std::size_t rep = 1; rep < n_rep; ++rep) {
      model.DrawInitialProb(rep, kOutcomes, draws);
    }
    const FitControl control{2000, 1e-10, n_rep, 1, accelerate, stages};
    if (!is_staged) {
      auto owned = std::make_unique<std::mt19937_64>(draws);
      return model.Fit<EmAlgorithm>(rows, control, no_stop, owned);
    }
    return model.FitStaged<EmAlgorithm>(counted, control, RefitRules{}, no_stop,
                                        draws);
  };
  const double one_stage = fit(false, Staging{}, false);
  EXPECT_TRUE(std::isfinite(one_stage));
  for (bool accelerate : {false, true}) {
    for (std::size_t n_long : {1, 2, 6}) {
      EXPECT_NEAR(fit(true, Staging{n_long, 10}, accelerate), one_stage, 1e-6)
          << "n_long " << n_long << ", accelerate " << accelerate;
    }
  }
}

}  // namespace
}  // namespace quillon
