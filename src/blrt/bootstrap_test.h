// The bootstrap likelihood ratio test: samples drawn from a fitted null
// model by a sampler (see blrt/samplers.h), both the null and the
// alternative model refitted to each with the fitter kind the sample's data
// call for, on worker threads. Every sample has its own seed, so the
// statistics do not depend on the number of threads or on scheduling.
#ifndef QUILLON_BLRT_BOOTSTRAP_TEST_H_
#define QUILLON_BLRT_BOOTSTRAP_TEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "blrt/samplers.h"
#include "model/fit_inputs.h"
#include "model/span.h"
#include "model/worker_threads.h"

namespace quillon {

// One of the two models: its class prior and its outcome probabilities
// (sum x n_cluster). What reads the prior says which form it takes.
struct BlrtModel {
  Span<const double> prior;
  Span<const double> probs;
};

// What the staged refits may leave out (BootstrapTest::set_refit_rules);
// the default leaves out nothing. Every rule reads one refit's own starts
// only, on the thread that runs its sample, so the statistics stay the same
// on any number of threads. settle and abandon misjudge starts that cross
// a plateau, common in refits of a larger model to samples of a smaller
// one, and then move the statistic by units (bench/README.md): R uses
// null_n_rep and backtrack, the latter a change of the steps rather than a
// leaving out.
struct RefitRules {
  // Every start stops once its remaining gain, extrapolated from its last
  // gains, is below this (EmAlgorithm::set_settle); 0: off.
  double settle = 0.0;
  // Whether a random start that goes on to the end stops at the first
  // checkpoint where it can no longer reach the best of the starts that ran
  // their course before it, the one from the estimates first
  // (EmAlgorithm::set_abandon); such a start does not count.
  bool abandon = false;
  // Starts of the null model's refits, the one from the estimates included
  // (1 to control.n_rep; 0: control.n_rep), with as many going on as
  // control.staging says, at most all.
  std::size_t null_n_rep = 0;
  // Whether SQUAREM steps back from an extrapolation that leaves the
  // parameter space or loses log-likelihood instead of dropping to the
  // plain EM step (EmAlgorithm::set_squarem_backtrack).
  bool backtrack = false;
};

// How the refits are started: control.staging, as for a fit (see Staging).
// Without stages every start of a refit runs to the end, after draws in the
// order RunBlrtSamples describes. Staged, sample b's generator gives the
// sample first, then the random starting probabilities, so that the samples
// do not depend on the number of starts. Each refit has control.n_rep
// starts: the one from the fitted model's estimates always runs to the end
// (max_iter, tolerance); of the n_rep - 1 random ones, all run short_iter
// iterations and the n_long - 1 with the highest log-likelihood then go on
// to the end (all of them, without a short stage, when n_long = n_rep; none
// when n_long = 1, a random start then counting only if it converged within
// short_iter). control.accelerate gives the kinds without covariates
// SQUAREM steps. Staged, each sample's answer patterns are fitted once,
// weighted by their counts, where the model has no covariates. n_long at
// most n_rep, short_iter at least 1; not checked.
//
// Usage: construct (clock-seeded), SetSeed, Run once. Entry b of
// bootstrap_ratio receives 2 * (best log-likelihood of the alternative fit -
// best log-likelihood of the null fit) on sample b, negative values included.
// Only the models' probs are read here (the sampler holds what it draws from);
// each model's number of classes is the length of its probs over
// sum(n_outcomes). Repetition 0 of every refit starts from the model's probs.
// Sizes are not checked, and n_rep must be at least 1.
template <typename Sampler>
class BootstrapTest {
 public:
  BootstrapTest(Sampler sampler, BlrtModel null_model, BlrtModel alt_model,
                std::size_t n_bootstrap, const FitControl& control,
                Span<double> bootstrap_ratio);

  // One seed per sample, all from one call of the sequence's generate.
  void SetSeed(std::seed_seq& seed_seq);

  // Runs every sample on n_thread threads, the calling thread included. If
  // any thread fails, the others take no further sample, all are joined,
  // and the first failure is rethrown here. n_thread = 0 fails with the
  // standard length error before any sample is drawn.
  void Run();

  // Asked by the calling thread while the samples run; a yes stops every
  // refit at its next iteration and Run throws Interrupted once all threads
  // are joined. With a check, all n_thread workers are started threads and
  // the calling thread only waits and asks.
  void set_stop_check(StopCheck should_stop) {
    should_stop_ = std::move(should_stop);
  }

  // From here on, entry b of `unconverged` (n_bootstrap values) receives
  // which refits of sample b kept a start that stopped at max_iter: 1 the
  // null one, 2 the alternative one, 3 both, 0 neither. Such a refit is
  // below its maximum, and its sample's statistic off accordingly.
  void set_unconverged(Span<int> unconverged) { unconverged_ = unconverged; }

  // Staged refits only (ignored without stages): see RefitRules. Set before
  // Run.
  void set_refit_rules(const RefitRules& rules) { rules_ = rules; }

  // From here on, `steps` (2 x n_bootstrap values) receives the EM steps of
  // every staged refit, all its starts together: entry b the null refit's
  // of sample b, entry n_bootstrap + b the alternative's.
  void set_steps(Span<double> steps) { steps_ = steps; }

  // The work loop of one thread: takes sample indices until none is left
  // (or another thread has failed). Its own failures propagate.
  void RunThread();

  const Sampler& sampler() const { return sampler_; }

 private:
  bool is_staged() const { return control_.staging.is_staged(); }

  Sampler sampler_;
  Span<const double> prob_null_;
  Span<const double> prob_alt_;
  std::size_t n_cluster_null_;
  std::size_t n_cluster_alt_;
  std::size_t n_bootstrap_;
  FitControl control_;
  std::atomic<std::size_t> n_bootstrap_done_{0};
  Span<double> bootstrap_ratio_;
  Span<int> unconverged_;
  Span<double> steps_;
  RefitRules rules_;
  std::vector<std::uint32_t> seed_array_;

  // The first failure of any thread, and the stop it signals to the others.
  WorkerErrors worker_errors_;
  StopCheck should_stop_;
};

// The three tests, built in bootstrap_test.cpp.
extern template class BootstrapTest<PlainSampler>;
extern template class BootstrapTest<DesignSampling>;
extern template class BootstrapTest<CountSampling>;

}  // namespace quillon

#endif  // QUILLON_BLRT_BOOTSTRAP_TEST_H_
