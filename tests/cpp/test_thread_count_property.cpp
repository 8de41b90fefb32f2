// Property: for random problem sizes and seeds, the fit and the bootstrap
// test give bit-identical results on 1, 2 and 4 threads. Each draw picks the
// shape (observations, categories, outcomes, classes, repetitions), whether
// answers are missing and whether there is a covariate; sizes stay small so
// that the test is quick under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blrt/blrt.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

// Equal bit for bit: NaN equals a NaN of the same pattern, and 0.0 differs
// from -0.0.
::testing::AssertionResult BitIdentical(const std::vector<double>& a,
                                        const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and "
                                         << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
      return ::testing::AssertionFailure()
             << "entry " << i << ": " << a[i] << " and " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

std::size_t Draw(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// One random fitting problem.
struct Problem {
  std::vector<std::size_t> counts;
  std::vector<int> responses;
  std::vector<double> features;
  std::vector<double> initial;
  std::size_t n_data, n_feature, n_cluster, n_rep;
  bool has_missing;
  std::uint32_t seed;
  std::string description;

  NOutcomes n_outcomes() const { return NOutcomes(counts.data(), counts.size()); }
};

Problem DrawProblem(std::mt19937_64& rng) {
  Problem p;
  p.n_data = Draw(rng, 10, 70);
  p.counts.resize(Draw(rng, 2, 5));
  for (std::size_t& count : p.counts) count = Draw(rng, 2, 4);
  p.n_cluster = Draw(rng, 1, 3);
  p.n_rep = Draw(rng, 1, 7);
  p.n_feature = p.n_cluster >= 2 && Draw(rng, 0, 2) == 0 ? Draw(rng, 2, 3) : 1;
  p.has_missing = Draw(rng, 0, 1) == 1;
  p.seed = static_cast<std::uint32_t>(rng());
  p.responses.resize(p.n_data * p.counts.size());
  for (std::size_t i = 0; i < p.n_data; ++i) {
    for (std::size_t j = 0; j < p.counts.size(); ++j) {
      int code = static_cast<int>(Draw(rng, 1, p.counts[j]));
      if (p.has_missing && Draw(rng, 0, 9) == 0) code = 0;
      p.responses[i * p.counts.size() + j] = code;
    }
  }
  p.features.assign(p.n_data * p.n_feature, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (std::size_t k = p.n_data; k < p.features.size(); ++k) {
    p.features[k] = normal(rng);
  }
  p.initial = RandomInitialProb(p.n_outcomes(), p.n_cluster, p.n_rep, rng);
  p.description = "n_data " + std::to_string(p.n_data) + ", categories " +
                  std::to_string(p.counts.size()) + ", classes " +
                  std::to_string(p.n_cluster) + ", repetitions " +
                  std::to_string(p.n_rep) + ", features " +
                  std::to_string(p.n_feature) +
                  (p.has_missing ? ", missing" : "");
  return p;
}

struct FitResult {
  std::vector<double> posterior, prior, probs, coeff, best_initial, ln_l;
  std::vector<double> optimal_ln_l;
  std::size_t best_rep;
  std::uint32_t n_iter;
  bool has_restarted;
};

FitResult FitProblem(const Problem& p, std::size_t n_thread) {
  FitResult r;
  const std::size_t block = p.initial.size() / p.n_rep;
  r.posterior.assign(p.n_data * p.n_cluster, 0.0);
  r.prior.assign(p.n_data * p.n_cluster, 0.0);
  r.probs.assign(block, 0.0);
  r.coeff.assign(p.n_feature * (p.n_cluster - 1), 0.0);
  r.best_initial.assign(block, 0.0);
  r.ln_l.assign(p.n_rep, 0.0);
  EmAlgorithmArray driver(p.features, p.responses, p.initial, p.n_data,
                          p.n_feature, p.n_outcomes(), p.n_cluster, p.n_rep,
                          n_thread, 100, 1e-8, r.posterior, r.prior, r.probs,
                          r.coeff);
  std::seed_seq seq{p.seed};
  driver.SetSeed(seq);
  driver.set_best_initial_prob(r.best_initial);
  driver.set_ln_l_array(r.ln_l);
  const bool is_regress = p.n_feature >= 2;
  if (is_regress && p.has_missing) {
    driver.Fit<EmAlgorithmNanRegress>();
  } else if (is_regress) {
    driver.Fit<EmAlgorithmRegress>();
  } else if (p.has_missing) {
    driver.Fit<EmAlgorithmNan>();
  } else {
    driver.Fit<EmAlgorithm>();
  }
  r.optimal_ln_l = {driver.get_optimal_ln_l()};
  r.best_rep = driver.get_best_rep_index();
  r.n_iter = driver.get_n_iter();
  r.has_restarted = driver.get_has_restarted();
  return r;
}

TEST(ThreadCountProperty, FitIsBitIdenticalOnOneTwoAndFourThreads) {
  std::mt19937_64 rng(20261216);
  for (int trial = 0; trial < 12; ++trial) {
    const Problem p = DrawProblem(rng);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + p.description);
    const FitResult one = FitProblem(p, 1);
    for (std::size_t n_thread : {2, 4}) {
      SCOPED_TRACE(std::to_string(n_thread) + " threads");
      const FitResult many = FitProblem(p, n_thread);
      EXPECT_TRUE(BitIdentical(many.ln_l, one.ln_l));
      EXPECT_TRUE(BitIdentical(many.optimal_ln_l, one.optimal_ln_l));
      EXPECT_TRUE(BitIdentical(many.posterior, one.posterior));
      EXPECT_TRUE(BitIdentical(many.prior, one.prior));
      EXPECT_TRUE(BitIdentical(many.probs, one.probs));
      EXPECT_TRUE(BitIdentical(many.coeff, one.coeff));
      EXPECT_TRUE(BitIdentical(many.best_initial, one.best_initial));
      EXPECT_EQ(many.best_rep, one.best_rep);
      EXPECT_EQ(many.n_iter, one.n_iter);
      EXPECT_EQ(many.has_restarted, one.has_restarted);
    }
  }
}

// A random model: class shares and outcome probabilities.
std::vector<double> RandomShares(std::size_t n_cluster, std::mt19937_64& rng) {
  std::vector<double> shares(n_cluster);
  double total = 0.0;
  for (double& share : shares) total += share = 0.1 + UniformDraw(rng);
  for (double& share : shares) share /= total;
  return shares;
}

TEST(ThreadCountProperty, BootstrapIsBitIdenticalOnOneTwoAndFourThreads) {
  std::mt19937_64 rng(1612);
  for (int trial = 0; trial < 8; ++trial) {
    std::vector<std::size_t> counts(Draw(rng, 2, 4));
    for (std::size_t& count : counts) count = Draw(rng, 2, 3);
    const NOutcomes n_outcomes(counts.data(), counts.size());
    const std::size_t k_null = Draw(rng, 1, 2), k_alt = k_null + 1;
    const std::vector<double> prior_null = RandomShares(k_null, rng);
    const std::vector<double> prior_alt = RandomShares(k_alt, rng);
    const std::vector<double> prob_null =
        RandomInitialProb(n_outcomes, k_null, 1, rng);
    const std::vector<double> prob_alt =
        RandomInitialProb(n_outcomes, k_alt, 1, rng);
    const std::size_t n_data = Draw(rng, 10, 60), n_bootstrap = Draw(rng, 1, 7),
                      n_rep = Draw(rng, 1, 3);
    const std::uint32_t seed = static_cast<std::uint32_t>(rng());
    SCOPED_TRACE("trial " + std::to_string(trial) + ": n_data " +
                 std::to_string(n_data) + ", samples " +
                 std::to_string(n_bootstrap) + ", repetitions " +
                 std::to_string(n_rep) + ", classes " +
                 std::to_string(k_null) + " against " + std::to_string(k_alt));
    auto run = [&](std::size_t n_thread) {
      std::vector<double> ratio(n_bootstrap, 0.0);
      Blrt blrt(prior_null, prob_null, prior_alt, prob_alt, n_data,
                n_outcomes, n_bootstrap, n_rep, n_thread, 100, 1e-8, ratio);
      std::seed_seq seq{seed};
      blrt.SetSeed(seq);
      blrt.Run();
      return ratio;
    };
    const std::vector<double> one = run(1);
    EXPECT_TRUE(BitIdentical(run(2), one));
    EXPECT_TRUE(BitIdentical(run(4), one));
  }
}

}  // namespace
}  // namespace quillon
