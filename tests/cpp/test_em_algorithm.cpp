// The EM fitter core: one E-step and M-step by hand, the convergence test,
// restarts and their bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "em/em_algorithm.h"
#include "em_test_data.h"
#include "model/random_prob.h"

namespace quillon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two categories of two outcomes, three observations, two classes.
class HandExample : public ::testing::Test {
 protected:
  std::vector<std::size_t> counts = {2, 2};
  NOutcomes n_outcomes{counts.data(), counts.size()};
  std::vector<int> responses = {1, 1, 2, 1, 2, 2};
  std::vector<double> initial = {0.8, 0.2, 0.6, 0.4, 0.3, 0.7, 0.1, 0.9};
  std::vector<double> posterior = std::vector<double>(6, -1.0);
  std::vector<double> prior = std::vector<double>(6, -1.0);
  std::vector<double> probs = std::vector<double>(8, -1.0);

  EmAlgorithm MakeFitter(std::uint32_t max_iter, double tolerance) {
    return EmAlgorithm(responses, initial, 3, n_outcomes, 2, max_iter,
                       tolerance, posterior, prior, probs);
  }

  // Class-conditional likelihoods of the starting probabilities.
  const double l[3][2] = {{0.8 * 0.6, 0.3 * 0.1},
                          {0.2 * 0.6, 0.7 * 0.1},
                          {0.2 * 0.4, 0.7 * 0.9}};
};

TEST_F(HandExample, MaxIterZeroIsOneEStepUnderTheUniformPrior) {
  EmAlgorithm fitter = MakeFitter(0, 1e-8);
  fitter.Fit();
  EXPECT_EQ(fitter.get_n_iter(), 0u);
  EXPECT_FALSE(fitter.get_has_restarted());
  double ln_l = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double total = 0.5 * l[i][0] + 0.5 * l[i][1];
    EXPECT_NEAR(posterior[i], 0.5 * l[i][0] / total, 1e-15);
    EXPECT_NEAR(posterior[3 + i], 0.5 * l[i][1] / total, 1e-15);
    ln_l += std::log(total);
  }
  EXPECT_NEAR(fitter.get_ln_l(), ln_l, 1e-14);
  for (double value : prior) {
    EXPECT_EQ(value, 0.5);
  }
  EXPECT_EQ(probs, initial);
}

TEST_F(HandExample, OneIterationFollowsTheFormulas) {
  EmAlgorithm fitter = MakeFitter(1, -kInf);
  fitter.Fit();
  EXPECT_EQ(fitter.get_n_iter(), 1u);
  // E-step on the starting probabilities.
  double post[3][2];
  for (int i = 0; i < 3; ++i) {
    post[i][0] = l[i][0] / (l[i][0] + l[i][1]);
    post[i][1] = l[i][1] / (l[i][0] + l[i][1]);
  }
  // M-step: the prior is the posterior mean; each outcome probability is
  // the posterior weight of its answers over n_data * prior.
  double pi[2], p[2][4];
  for (int c = 0; c < 2; ++c) {
    pi[c] = (post[0][c] + post[1][c] + post[2][c]) / 3.0;
    const double n_c = 3.0 * pi[c];
    p[c][0] = post[0][c] / n_c;                 // category 0, outcome 1
    p[c][1] = (post[1][c] + post[2][c]) / n_c;  // category 0, outcome 2
    p[c][2] = (post[0][c] + post[1][c]) / n_c;  // category 1, outcome 1
    p[c][3] = post[2][c] / n_c;                 // category 1, outcome 2
  }
  for (int c = 0; c < 2; ++c) {
    for (int e = 0; e < 4; ++e) {
      EXPECT_NEAR(probs[c * 4 + e], p[c][e], 1e-14) << c << " " << e;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(prior[c * 3 + i], pi[c], 1e-15);
    }
  }
  // The last step is an E-step on the new probabilities and prior.
  const int y[3][2] = {{0, 2}, {1, 2}, {1, 3}};
  double ln_l = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double a = pi[0] * p[0][y[i][0]] * p[0][y[i][1]];
    const double b = pi[1] * p[1][y[i][0]] * p[1][y[i][1]];
    EXPECT_NEAR(posterior[i], a / (a + b), 1e-14);
    ln_l += std::log(a + b);
  }
  EXPECT_NEAR(fitter.get_ln_l(), ln_l, 1e-13);
}

// One category, outcomes 1, 1, 2, 2 and every start at 0.5: a fixed point of
// EM that reproduces itself exactly, so every increase after the first E-step
// is exactly 0.
class FixedPoint : public ::testing::Test {
 protected:
  std::vector<std::size_t> counts = {2};
  NOutcomes n_outcomes{counts.data(), counts.size()};
  std::vector<int> responses = {1, 1, 2, 2};
  std::vector<double> initial = std::vector<double>(4, 0.5);
  std::vector<double> posterior = std::vector<double>(8);
  std::vector<double> prior = std::vector<double>(8);
  std::vector<double> probs = std::vector<double>(4);
};

TEST_F(FixedPoint, AnIncreaseEqualToTheToleranceGoesOn) {
  EmAlgorithm at_zero(responses, initial, 4, n_outcomes, 2, 7, 0.0, posterior,
                      prior, probs);
  at_zero.Fit();
  EXPECT_EQ(at_zero.get_n_iter(), 7u);
  EmAlgorithm above_zero(responses, initial, 4, n_outcomes, 2, 7, 1e-300,
                         posterior, prior, probs);
  above_zero.Fit();
  EXPECT_EQ(above_zero.get_n_iter(), 1u);
  EXPECT_EQ(above_zero.get_ln_l(), 4.0 * std::log(0.5));
}

// A fitter whose second M-step makes the model worse.
class Worsening : public EmAlgorithm {
 public:
  using EmAlgorithm::EmAlgorithm;

 protected:
  bool MStep() override {
    EmAlgorithm::MStep();
    if (get_n_iter() == 1) {
      estimated_prob.col(0) = arma::Col<double>{0.9, 0.1};
      estimated_prob.col(1) = arma::Col<double>{0.9, 0.1};
    }
    return false;
  }
};

TEST_F(FixedPoint, ADecreaseEndsTheFitUnlessTheToleranceIsBelowIt) {
  Worsening stops(responses, initial, 4, n_outcomes, 2, 7, 0.0, posterior,
                  prior, probs);
  stops.Fit();
  EXPECT_EQ(stops.get_n_iter(), 2u);
  EXPECT_LT(stops.get_ln_l(), 4.0 * std::log(0.5));
  Worsening goes_on(responses, initial, 4, n_outcomes, 2, 7, -kInf,
                    posterior, prior, probs);
  goes_on.Fit();
  EXPECT_EQ(goes_on.get_n_iter(), 7u);
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    data = test::MakeLcaData(40, 5, 3);
    block = data.n_outcomes().sum() * 2;
    initial = test::MakeInitialProb(data, 2, 1, 9);
    posterior.assign(data.n_data * 2, 0.0);
    prior.assign(data.n_data * 2, 0.0);
    probs.assign(block, 0.0);
    best_initial.assign(block, -1.0);
  }

  std::unique_ptr<EmAlgorithm> MakeFitter() {
    auto fitter = std::make_unique<EmAlgorithm>(
        data.responses, initial, data.n_data, data.n_outcomes(), 2, 500,
        1e-10, posterior, prior, probs);
    fitter->set_best_initial_prob(best_initial);
    return fitter;
  }

  test::LcaData data;
  std::size_t block = 0;
  std::vector<double> initial, posterior, prior, probs, best_initial;
};

TEST_F(Restart, WithoutRestartBestInitialProbIsTheGivenStart) {
  auto fitter = MakeFitter();
  fitter->set_seed(1);
  fitter->Fit();
  EXPECT_FALSE(fitter->get_has_restarted());
  EXPECT_EQ(best_initial, initial);
}

TEST_F(Restart, AnImpossibleStartRestartsFromTheFittersGenerator) {
  // Observation 0 answers outcome 1 of category 0, which has probability 0
  // in both classes: -inf, then NaN after the M-step, then a restart.
  data.responses[0] = 1;
  for (std::size_t c = 0; c < 2; ++c) {
    initial[c * block / 2] = 0.0;
    initial[c * block / 2 + 1] = 0.5;
    initial[c * block / 2 + 2] = 0.5;
  }
  auto fitter = MakeFitter();
  fitter->set_seed(42);
  fitter->Fit();
  EXPECT_TRUE(fitter->get_has_restarted());
  EXPECT_TRUE(std::isfinite(fitter->get_ln_l()));

  std::mt19937_64 reference(42);
  arma::Mat<double> drawn(block / 2, 2);
  RandomProb(data.n_outcomes(), 2, reference, drawn);
  for (std::size_t e = 0; e < block; ++e) {
    EXPECT_EQ(best_initial[e], drawn[e]) << e;
  }
  EXPECT_EQ(*fitter->move_rng(), reference);
  EXPECT_NEAR(fitter->get_ln_l(),
              test::LogLikelihood(data, probs, prior, 2), 1e-9);
}

TEST_F(Restart, SameSeedGivesBitIdenticalFits) {
  data.responses[0] = 1;
  initial[0] = 0.0;
  initial[block / 2] = 0.0;
  auto first = MakeFitter();
  first->set_seed(5);
  first->Fit();
  const std::vector<double> first_probs = probs, first_posterior = posterior;
  auto second = MakeFitter();
  second->set_seed(5);
  second->Fit();
  EXPECT_TRUE(first->get_has_restarted());
  EXPECT_EQ(first->get_ln_l(), second->get_ln_l());
  EXPECT_EQ(first->get_n_iter(), second->get_n_iter());
  EXPECT_EQ(first_probs, probs);
  EXPECT_EQ(first_posterior, posterior);
}

TEST(RestartBound, DataOnWhichEveryAttemptFailsEndsWithNaN) {
  // 1100 binary categories: a likelihood below 2^-1100 underflows to 0 in
  // every class whatever the probabilities, so every attempt fails.
  const std::size_t n_category = 1100, n_data = 3;
  std::vector<std::size_t> counts(n_category, 2);
  NOutcomes n_outcomes(counts.data(), counts.size());
  std::vector<int> responses(n_data * n_category);
  for (std::size_t e = 0; e < responses.size(); ++e) {
    responses[e] = static_cast<int>(e % 2) + 1;
  }
  std::mt19937_64 start_rng(1);
  std::vector<double> initial =
      RandomInitialProb(n_outcomes, 2, 1, start_rng);
  std::vector<double> posterior(n_data * 2), prior(n_data * 2),
      probs(initial.size());
  EmAlgorithm fitter(responses, initial, n_data, n_outcomes, 2, 100, 1e-8,
                     posterior, prior, probs);
  fitter.set_seed(8);
  fitter.Fit();
  EXPECT_TRUE(std::isnan(fitter.get_ln_l()));
  EXPECT_TRUE(fitter.get_has_restarted());
  // Exactly kMaxRestart restarts, each drawing one probs block.
  std::mt19937_64 reference(8);
  reference.discard(EmAlgorithm::kMaxRestart * initial.size());
  EXPECT_EQ(*fitter.move_rng(), reference);
}

// The weighted counts as a plain class-by-class loop adds them, skipping
// responses below 1: per class the outcome sums (sum x n_cluster) and the
// per-category sums (n_cluster x n_category).
void PlainWeightedCounts(const std::vector<int>& responses,
                         const std::vector<std::size_t>& counts,
                         const arma::Mat<double>& posterior,
                         arma::Mat<double>& expected,
                         arma::Mat<double>& expected_sums) {
  const std::size_t n_category = counts.size();
  expected.zeros();
  expected_sums.zeros();
  for (std::size_t c = 0; c < posterior.n_cols; ++c) {
    for (std::size_t i = 0; i < posterior.n_rows; ++i) {
      std::size_t offset = 0;
      for (std::size_t j = 0; j < n_category; ++j) {
        const int y = responses[i * n_category + j];
        if (y > 0) {
          expected(offset + y - 1, c) += posterior(i, c);
          expected_sums(c, j) += posterior(i, c);
        }
        offset += counts[j];
      }
    }
  }
}

// The M-step's weighted counts add the weights of all classes of one
// observation at a time; every sum must still start at 0 and get its terms
// one observation after another, as a plain class-by-class loop adds them,
// so the floating point results are the same to the last bit. Class counts
// with and without a kernel of their own, even and odd (the kernels add
// two classes at a time).
TEST(WeightedCounts, AddInTheOrderOfAPlainLoop) {
  for (const std::size_t n_cluster : {1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
    for (const std::size_t n_category : {1u, 7u, 20u}) {
      for (const std::size_t n_data : {1u, 2u, 777u}) {
        std::mt19937_64 rng(n_data + n_category);
        std::vector<std::size_t> counts(n_category);
        for (std::size_t& m : counts) m = 2 + rng() % 3;
        const NOutcomes n_outcomes(counts.data(), counts.size());
        std::vector<int> responses(n_data * n_category);
        for (std::size_t i = 0; i < n_data; ++i) {
          for (std::size_t j = 0; j < n_category; ++j) {
            // A few missing answers (0) for the checking flavour.
            responses[i * n_category + j] =
                static_cast<int>(rng() % (counts[j] + 1));
          }
        }
        arma::Mat<double> posterior(n_data, n_cluster);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (double& w : posterior) w = unit(rng);
        const std::string where = std::to_string(n_cluster) + " classes, " +
                                  std::to_string(n_category) +
                                  " categories, " + std::to_string(n_data) +
                                  " observations";

        arma::Mat<double> expected(n_outcomes.sum(), n_cluster);
        arma::Mat<double> expected_sums(n_cluster, n_category);
        PlainWeightedCounts(responses, counts, posterior, expected,
                            expected_sums);
        arma::Mat<double> probs(n_outcomes.sum(), n_cluster,
                                arma::fill::zeros);
        arma::Mat<double> sums(n_cluster, n_category);
        sums.fill(-1.0);
        std::vector<double> scratch((n_outcomes.sum() + 1) * n_cluster, -1.0);
        AddPosteriorWeights<true>(responses, n_outcomes, posterior, probs,
                                  sums.memptr(), scratch.data());
        EXPECT_TRUE(arma::all(arma::vectorise(probs == expected))) << where;
        EXPECT_TRUE(arma::all(arma::vectorise(sums == expected_sums)))
            << where;

        // The plain flavour on complete responses.
        for (int& y : responses) y = y == 0 ? 1 : y;
        PlainWeightedCounts(responses, counts, posterior, expected,
                            expected_sums);
        probs.zeros();
        AddPosteriorWeights<false>(responses, n_outcomes, posterior, probs,
                                   nullptr, scratch.data());
        EXPECT_TRUE(arma::all(arma::vectorise(probs == expected))) << where;
      }
    }
  }
}

// Stopping a start once its extrapolated remaining gain is below a given
// amount (set_settle), by plain EM and by SQUAREM, against the same start
// run to a tolerance of 1e-12 on a well separated model, where the
// extrapolation holds: 0 changes nothing, and each amount stops no later
// (plain EM: earlier), as converged, no further below the full fit's value
// than that amount.
TEST(Settle, StopsWhenTheExtrapolatedRemainderIsBelowTheAmount) {
  const test::LcaData data = test::MakeLcaData(400, 6, 21);
  const std::vector<double> initial = test::MakeInitialProb(data, 2, 1, 4);
  struct Outcome {
    double ln_l;
    std::uint32_t n_iter;
    bool is_converged;
    std::vector<double> probs;
  };
  // settle < 0: set_settle not called.
  const auto fit = [&](double settle, bool accelerate) {
    std::vector<double> posterior(data.n_data * 2), prior(data.n_data * 2),
        probs(initial.size());
    EmAlgorithm fitter(data.responses, initial, data.n_data,
                       data.n_outcomes(), 2, 5000, 1e-12, posterior, prior,
                       probs);
    fitter.set_accelerate(accelerate);
    if (settle >= 0.0) {
      fitter.set_settle(settle);
    }
    fitter.Fit();
    return Outcome{fitter.get_ln_l(), fitter.get_n_iter(),
                   fitter.get_is_converged(), probs};
  };
  for (const bool accelerate : {false, true}) {
    const Outcome full = fit(-1.0, accelerate);
    ASSERT_TRUE(full.is_converged);
    const Outcome off = fit(0.0, accelerate);
    EXPECT_EQ(off.ln_l, full.ln_l) << accelerate;
    EXPECT_EQ(off.n_iter, full.n_iter) << accelerate;
    EXPECT_EQ(off.probs, full.probs) << accelerate;
    for (const double settle : {1e-2, 1e-4, 1e-6}) {
      const Outcome settled = fit(settle, accelerate);
      EXPECT_TRUE(settled.is_converged) << accelerate << " " << settle;
      // SQUAREM converges here within 18 steps, before 8 of its gains are
      // known; plain EM runs long enough for the rule to act.
      if (accelerate) {
        EXPECT_LE(settled.n_iter, full.n_iter) << settle;
      } else {
        EXPECT_LT(settled.n_iter, full.n_iter) << settle;
      }
      EXPECT_LE(settled.ln_l, full.ln_l) << accelerate << " " << settle;
      EXPECT_GT(settled.ln_l, full.ln_l - settle)
          << accelerate << " " << settle;
    }
  }
}

// SQUAREM with backtracking (set_squarem_backtrack) on an over-fitted
// model, 3 classes on data from 2, whose maxima have probabilities near 0
// and 1, where the extrapolation leaves [0, 1] most often: off, it is the
// plain SQUAREM fit to the bit; on, every start ends on admissible
// probabilities at a point where one more EM step gains almost nothing,
// with the log-likelihood it reports (recomputed here by its formula), and
// no lower than the first EM step from the start.
TEST(SquaremBacktrack, EndsOnAnAdmissibleStationaryPoint) {
  const test::LcaData data = test::MakeLcaData(300, 6, 5);
  constexpr std::size_t kClasses = 3;
  constexpr std::size_t kStarts = 6;
  const std::size_t block = data.n_outcomes().sum() * kClasses;
  const std::vector<double> starts =
      test::MakeInitialProb(data, kClasses, kStarts, 17);
  struct Outcome {
    double ln_l;
    std::uint32_t n_iter;
    bool is_converged;
    std::vector<double> probs;
    std::vector<double> prior;
  };
  // backtrack < 0: set_squarem_backtrack not called; accelerate false:
  // plain EM.
  const auto fit = [&](std::size_t rep, int backtrack, bool accelerate,
                       std::uint32_t max_iter) {
    const std::vector<double> initial(starts.begin() + rep * block,
                                      starts.begin() + (rep + 1) * block);
    std::vector<double> posterior(data.n_data * kClasses),
        prior(data.n_data * kClasses), probs(block);
    EmAlgorithm fitter(data.responses, initial, data.n_data,
                       data.n_outcomes(), kClasses, max_iter, 1e-12,
                       posterior, prior, probs);
    if (backtrack >= 0) {
      fitter.set_squarem_backtrack(backtrack == 1);
    }
    fitter.set_accelerate(accelerate);
    fitter.Fit();
    return Outcome{fitter.get_ln_l(), fitter.get_n_iter(),
                   fitter.get_is_converged(), probs, prior};
  };
  for (std::size_t rep = 0; rep < kStarts; ++rep) {
    const Outcome plain_squarem = fit(rep, -1, true, 20000);
    const Outcome off = fit(rep, 0, true, 20000);
    EXPECT_EQ(off.ln_l, plain_squarem.ln_l) << rep;
    EXPECT_EQ(off.n_iter, plain_squarem.n_iter) << rep;
    EXPECT_EQ(off.probs, plain_squarem.probs) << rep;

    const Outcome on = fit(rep, 1, true, 20000);
    ASSERT_TRUE(on.is_converged) << rep;
    for (double p : on.probs) {
      EXPECT_GE(p, 0.0) << rep;
      EXPECT_LE(p, 1.0) << rep;
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (std::size_t j = 0; j < data.n_category(); ++j) {
        const double* p = on.probs.data() + c * 18 + 3 * j;
        EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-12) << rep;
      }
    }
    EXPECT_NEAR(test::LogLikelihood(data, on.probs, on.prior, kClasses),
                on.ln_l, 1e-8 * std::abs(on.ln_l))
        << rep;
    // One EM step by its formulas from where it stopped (the prior's
    // matrix form has the class share in every row): a fixed point moves
    // nowhere.
    double largest_move = 0.0;
    std::vector<double> counts(block, 0.0), totals(kClasses, 0.0);
    for (std::size_t i = 0; i < data.n_data; ++i) {
      double row[kClasses];
      double row_sum = 0.0;
      for (std::size_t c = 0; c < kClasses; ++c) {
        row[c] = on.prior[c * data.n_data];
        for (std::size_t j = 0; j < data.n_category(); ++j) {
          row[c] *= on.probs[c * 18 + 3 * j +
                             data.responses[i * data.n_category() + j] - 1];
        }
        row_sum += row[c];
      }
      for (std::size_t c = 0; c < kClasses; ++c) {
        totals[c] += row[c] / row_sum;
        for (std::size_t j = 0; j < data.n_category(); ++j) {
          counts[c * 18 + 3 * j + data.responses[i * data.n_category() + j] -
                 1] += row[c] / row_sum;
        }
      }
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      largest_move = std::max(
          largest_move, std::abs(totals[c] / data.n_data -
                                 on.prior[c * data.n_data]));
      for (std::size_t k = 0; k < 18; ++k) {
        largest_move = std::max(
            largest_move,
            std::abs(counts[c * 18 + k] / totals[c] - on.probs[c * 18 + k]));
      }
    }
    EXPECT_LT(largest_move, 1e-4) << rep;
    EXPECT_LT(fit(rep, 1, false, 1).ln_l, on.ln_l) << rep;
  }
}

TEST(EmAlgorithm, RefusesAFitWithoutObservations) {
  std::vector<std::size_t> counts = {2};
  EXPECT_THROW(EmAlgorithm(Span<const int>(), Span<const double>(), 0,
                           NOutcomes(counts.data(), 1), 2, 10, 1e-8,
                           Span<double>(), Span<double>(), Span<double>()),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillon
