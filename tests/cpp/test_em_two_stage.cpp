// Two-stage starts (a short stage for every start, the best few continued)
// and SQUAREM steps: continuing is resuming, results do not depend on the
// number of threads, accelerated steps never lower the log-likelihood and
// end where plain EM ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_array_serial.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "model/fit_inputs.h"
#include "thread_sync.h"

namespace quillon {
namespace {

constexpr double kNoStop = -std::numeric_limits<double>::infinity();

// Holds the first two starts it is given until both are in hand, so that on
// two threads both workers take part, whatever their speed.
test::Latch* latch = nullptr;

template <typename Base>
class LatchedFitter : public Base {
 public:
  using Base::Base;

 protected:
  void InitPrior() override {
    if (latch != nullptr) {
      latch->Arrive();
    }
    Base::InitPrior();
  }
};

// Records the gain of every accepted iteration (the difference the loop
// tests after each of its own E-steps).
std::vector<double>* gains = nullptr;

class TracingFitter : public EmAlgorithm {
 public:
  using EmAlgorithm::EmAlgorithm;

 protected:
  bool IsInvalidLikelihood(double ln_l_difference) const override {
    if (gains != nullptr) {
      gains->push_back(ln_l_difference);
    }
    return EmAlgorithm::IsInvalidLikelihood(ln_l_difference);
  }
};

// One problem and the outputs of one driver run.
struct Outcome {
  std::vector<double> posterior, prior, probs, coeff, best_initial, ln_l,
      n_iter;
  std::vector<int> finished;
  double optimal = 0.0;
  std::size_t best = 0;
};

struct Problem {
  test::RegressData set;
  std::vector<double> weights;
  std::vector<double> initial;
  std::size_t n_cluster = 3, n_rep = 12, n_feature = 1;

  Problem(bool is_regress, bool is_weighted)
      : set(test::MakeRegressData(300, 6, 5)) {
    n_feature = is_regress ? 2 : 1;
    initial = test::MakeInitialProb(set.data, n_cluster, n_rep, 9);
    if (is_weighted) {
      std::mt19937_64 rng(4);
      for (std::size_t i = 0; i < set.data.n_data; ++i) {
        weights.push_back(0.5 + static_cast<double>(rng() % 100) / 50.0);
      }
    }
  }
  std::size_t block() const {
    return set.data.n_outcomes().sum() * n_cluster;
  }
  FitData data() const {
    return FitData::Categorical(Span<const int>(set.data.responses),
                                set.data.n_outcomes(), set.data.n_data,
                                n_cluster)
        .with_features(Span<const double>(set.features), n_feature)
        .with_weights(Span<const double>(weights));
  }

  // With is_serial, the serial driver (one generator handed from fitter to
  // fitter) instead of the threaded one.
  template <typename T>
  Outcome TwoStage(std::size_t n_thread, std::size_t n_long,
               std::uint32_t short_iter, bool accelerate = false,
               std::uint32_t max_iter = 500, bool is_serial = false) const {
    Outcome run;
    const std::size_t cells = set.data.n_data * n_cluster;
    run.posterior.assign(cells, -1.0);
    run.prior.assign(cells, -1.0);
    run.probs.assign(block(), -1.0);
    run.coeff.assign(n_feature * (n_cluster - 1), -1.0);
    run.best_initial.assign(block(), -1.0);
    run.ln_l.assign(n_rep, -1.0);
    run.n_iter.assign(n_rep, -1.0);
    run.finished.assign(n_rep, -1);
    FitControl control{max_iter, 1e-9, n_rep, n_thread, accelerate};
    const FitResults outputs{run.posterior, run.prior, run.probs, run.coeff};
    std::unique_ptr<EmAlgorithmArray> owned =
        is_serial ? std::make_unique<EmAlgorithmArraySerial>(data(), initial,
                                                            control, outputs)
                  : std::make_unique<EmAlgorithmArray>(data(), initial,
                                                       control, outputs);
    EmAlgorithmArray& driver = *owned;
    std::seed_seq seq{7, 8};
    driver.SetSeed(seq);
    driver.set_best_initial_prob(run.best_initial);
    driver.set_ln_l_array(run.ln_l);
    driver.set_n_iter_array(run.n_iter);
    driver.set_finished_array(run.finished);
    if (n_long == 0) {
      driver.Fit<T>();
    } else {
      driver.FitTwoStage<T>(n_long, short_iter);
    }
    run.optimal = driver.get_optimal_ln_l();
    run.best = driver.get_best_rep_index();
    return run;
  }
};

void ExpectSameRuns(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.posterior, b.posterior);
  EXPECT_EQ(a.prior, b.prior);
  EXPECT_EQ(a.probs, b.probs);
  EXPECT_EQ(a.coeff, b.coeff);
  EXPECT_EQ(a.best_initial, b.best_initial);
  EXPECT_EQ(a.ln_l, b.ln_l);
  EXPECT_EQ(a.n_iter, b.n_iter);
  EXPECT_EQ(a.finished, b.finished);
  EXPECT_EQ(a.optimal, b.optimal);
  EXPECT_EQ(a.best, b.best);
}

template <typename T>
void ExpectSameOnOneAndTwoThreads(const Problem& problem, bool accelerate) {
  const Outcome one = problem.TwoStage<LatchedFitter<T>>(1, 4, 10, accelerate);
  test::Latch two_in_hand(2);
  latch = &two_in_hand;
  const Outcome two = problem.TwoStage<LatchedFitter<T>>(2, 4, 10, accelerate);
  latch = nullptr;
  ExpectSameRuns(one, two);
}

TEST(TwoStage, SameResultsOnOneAndTwoThreadsForEveryKind) {
  for (const bool is_weighted : {false, true}) {
    SCOPED_TRACE(is_weighted ? "weighted" : "unweighted");
    const Problem plain(false, is_weighted);
    ExpectSameOnOneAndTwoThreads<EmAlgorithm>(plain, false);
    ExpectSameOnOneAndTwoThreads<EmAlgorithm>(plain, true);
    ExpectSameOnOneAndTwoThreads<EmAlgorithmNan>(plain, true);
    const Problem regress(true, is_weighted);
    ExpectSameOnOneAndTwoThreads<EmAlgorithmRegress>(regress, false);
    ExpectSameOnOneAndTwoThreads<EmAlgorithmNanRegress>(regress, false);
  }
}

// The serial driver hands its one generator from fitter to fitter in both
// stages; its generator serves only restarts, so where no start restarts it
// fits what the threaded driver fits from the same starts, and the same
// seed gives the same fit again.
TEST(TwoStage, SerialDriverRunsBothStages) {
  for (const bool accelerate : {false, true}) {
    SCOPED_TRACE(accelerate ? "SQUAREM" : "plain EM");
    const Problem plain(false, false);
    const Outcome serial =
        plain.TwoStage<EmAlgorithm>(1, 4, 10, accelerate, 500, true);
    const Outcome again =
        plain.TwoStage<EmAlgorithm>(1, 4, 10, accelerate, 500, true);
    const Outcome threaded = plain.TwoStage<EmAlgorithm>(1, 4, 10, accelerate);
    ExpectSameRuns(serial, again);
    ExpectSameRuns(serial, threaded);
  }
}

// A continued start goes on from where the short stage stopped it, so it
// ends where one uninterrupted fit from the same start ends: without
// covariates to the bit (the same arithmetic in the same order), with
// covariates up to the rounding of the prior recomputed from the
// coefficients. A continuation that started again would end elsewhere or
// after a different number of iterations.
template <typename T>
void ExpectContinuedStartsEndAsUninterruptedFits(const Problem& problem,
                                                 double relative) {
  const Outcome one_stage = problem.TwoStage<T>(1, 0, 0);
  const Outcome two_stage = problem.TwoStage<T>(1, 5, 8);
  std::size_t n_continued = 0;
  for (std::size_t r = 0; r < problem.n_rep; ++r) {
    if (!two_stage.finished[r]) {
      EXPECT_EQ(two_stage.n_iter[r], 8.0) << r;
      continue;
    }
    if (two_stage.n_iter[r] > 8.0) {
      ++n_continued;
    }
    EXPECT_EQ(two_stage.n_iter[r], one_stage.n_iter[r]) << r;
    EXPECT_NEAR(two_stage.ln_l[r], one_stage.ln_l[r],
                relative * std::abs(one_stage.ln_l[r]))
        << r;
  }
  EXPECT_GE(n_continued, 1u);
  EXPECT_LE(n_continued, 5u);
  EXPECT_EQ(two_stage.optimal, two_stage.ln_l[two_stage.best]);
}

TEST(TwoStage, ContinuedStartsResumeRatherThanRestart) {
  for (const bool is_weighted : {false, true}) {
    SCOPED_TRACE(is_weighted ? "weighted" : "unweighted");
    ExpectContinuedStartsEndAsUninterruptedFits<EmAlgorithm>(
        Problem(false, is_weighted), 0.0);
    ExpectContinuedStartsEndAsUninterruptedFits<EmAlgorithmRegress>(
        Problem(true, is_weighted), 1e-12);
  }
}

TEST(TwoStage, ResumeOfOneFitterEqualsOneLongerFit) {
  const Problem problem(false, false);
  const std::size_t cells = problem.set.data.n_data * problem.n_cluster;
  std::vector<double> posterior(cells), prior(cells), probs(problem.block()),
      coeff;
  const FitControl short_control{7, kNoStop, 1, 1};
  EmAlgorithm first(problem.data(),
                    Span<const double>(problem.initial)
                        .subspan(0, problem.block()),
                    short_control,
                    FitResults{posterior, prior, probs, coeff});
  first.Fit();
  EXPECT_FALSE(first.get_is_converged());
  const std::vector<double> state{prior[0], prior[problem.set.data.n_data],
                                  prior[2 * problem.set.data.n_data]};
  const std::vector<double> stopped = probs;
  std::vector<double> probs_resumed(problem.block());
  EmAlgorithm second(problem.data(), stopped,
                     FitControl{19, kNoStop, 1, 1},
                     FitResults{posterior, prior, probs_resumed, coeff});
  second.Resume(state, 7);
  std::vector<double> probs_whole(problem.block());
  EmAlgorithm whole(problem.data(),
                    Span<const double>(problem.initial)
                        .subspan(0, problem.block()),
                    FitControl{19, kNoStop, 1, 1},
                    FitResults{posterior, prior, probs_whole, coeff});
  whole.Fit();
  EXPECT_EQ(second.get_n_iter(), 19u);
  EXPECT_EQ(second.get_ln_l(), whole.get_ln_l());
  EXPECT_EQ(probs_resumed, probs_whole);
}

TEST(TwoStage, AllStartsContinuedIsTheOneStageFit) {
  // n_long = n_rep: every start goes on, so the kept start and its
  // estimates are those of the one-stage fit.
  const Problem problem(false, true);
  const Outcome one_stage = problem.TwoStage<EmAlgorithm>(2, 0, 0);
  const Outcome two_stage = problem.TwoStage<EmAlgorithm>(2, problem.n_rep, 6);
  EXPECT_EQ(two_stage.best, one_stage.best);
  EXPECT_EQ(two_stage.optimal, one_stage.optimal);
  EXPECT_EQ(two_stage.probs, one_stage.probs);
  EXPECT_EQ(two_stage.posterior, one_stage.posterior);
  EXPECT_EQ(two_stage.prior, one_stage.prior);
  EXPECT_EQ(two_stage.ln_l, one_stage.ln_l);
}

// SQUAREM: for a table of data sets and starts, the gain of every accepted
// iteration, with no tolerance to stop at, is never below rounding.
TEST(Squarem, NeverLowersTheLogLikelihood) {
  struct Case {
    std::size_t n_data, n_category, n_cluster;
    unsigned seed;
  };
  for (const Case& c : {Case{300, 6, 2, 1}, Case{300, 6, 3, 2},
                        Case{150, 4, 4, 3}, Case{500, 8, 3, 4}}) {
    const test::LcaData data = test::MakeLcaData(c.n_data, c.n_category,
                                                 c.seed);
    const std::vector<double> initial =
        test::MakeInitialProb(data, c.n_cluster, 5, c.seed + 10);
    const std::size_t block = data.n_outcomes().sum() * c.n_cluster;
    for (std::size_t rep = 0; rep < 5; ++rep) {
      std::vector<double> posterior(c.n_data * c.n_cluster),
          prior(c.n_data * c.n_cluster), probs(block);
      TracingFitter fitter(data.responses,
                           Span<const double>(initial).subspan(rep * block,
                                                               block),
                           c.n_data, data.n_outcomes(), c.n_cluster, 300,
                           kNoStop, posterior, prior, probs);
      fitter.set_accelerate(true);
      std::vector<double> trace;
      gains = &trace;
      fitter.Fit();
      gains = nullptr;
      ASSERT_FALSE(fitter.get_has_restarted());
      ASSERT_GE(trace.size(), 2u);
      for (std::size_t k = 1; k < trace.size(); ++k) {
        EXPECT_GE(trace[k], -1e-10 * std::abs(fitter.get_ln_l()))
            << "case seed " << c.seed << ", start " << rep << ", step "
            << k;
      }
    }
  }
}

TEST(Squarem, EndsAtPlainEmsMaximumInFewerSteps) {
  // Well separated classes: every start climbs to the same maximum either
  // way.
  const test::LcaData data = test::MakeLcaData(400, 8, 21);
  const std::size_t n_cluster = 2, n_rep = 10;
  const std::vector<double> initial =
      test::MakeInitialProb(data, n_cluster, n_rep, 22);
  const std::size_t block = data.n_outcomes().sum() * n_cluster;
  std::size_t plain_steps = 0, accelerated_steps = 0;
  for (std::size_t rep = 0; rep < n_rep; ++rep) {
    double ln_l[2];
    for (const bool accelerate : {false, true}) {
      std::vector<double> posterior(400 * n_cluster), prior(400 * n_cluster),
          probs(block);
      EmAlgorithm fitter(data.responses,
                         Span<const double>(initial).subspan(rep * block,
                                                             block),
                         400, data.n_outcomes(), n_cluster, 5000, 1e-11,
                         posterior, prior, probs);
      fitter.set_accelerate(accelerate);
      fitter.Fit();
      EXPECT_TRUE(fitter.get_is_converged());
      ln_l[accelerate] = fitter.get_ln_l();
      (accelerate ? accelerated_steps : plain_steps) += fitter.get_n_iter();
    }
    EXPECT_NEAR(ln_l[1], ln_l[0], 1e-8 * std::abs(ln_l[0])) << rep;
  }
  EXPECT_LT(accelerated_steps, plain_steps);
}

TEST(Squarem, OffIsPlainEmToTheBit) {
  const test::LcaData data = test::MakeLcaData(200, 5, 8);
  const std::vector<double> initial = test::MakeInitialProb(data, 3, 1, 2);
  const std::size_t block = initial.size();
  std::vector<double> out[2];
  double ln_l[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<double> posterior(600), prior(600);
    out[k].assign(block, 0.0);
    EmAlgorithm fitter(data.responses, initial, 200, data.n_outcomes(), 3,
                       100, 1e-10, posterior, prior, out[k]);
    if (k == 1) {
      fitter.set_accelerate(false);
    }
    fitter.Fit();
    ln_l[k] = fitter.get_ln_l();
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(ln_l[0], ln_l[1]);
}

TEST(Squarem, RegressionKindsStayOnPlainEm) {
  const Problem problem(true, false);
  const Outcome plain = problem.TwoStage<EmAlgorithmRegress>(1, 0, 0, false);
  const Outcome accelerated = problem.TwoStage<EmAlgorithmRegress>(1, 0, 0, true);
  ExpectSameRuns(plain, accelerated);
}

}  // namespace
}  // namespace quillon
