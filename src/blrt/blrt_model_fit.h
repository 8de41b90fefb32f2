// One bootstrap worker's buffers for refitting one model, and the sample
// loop of one worker thread, for BootstrapTest whatever its sampler.
#ifndef QUILLON_BLRT_BLRT_MODEL_FIT_H_
#define QUILLON_BLRT_BLRT_MODEL_FIT_H_

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "arma.h"
#include "blrt/bootstrap_test.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_array_serial.h"
#include "model/fit_inputs.h"
#include "model/matrix_view.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"
#include "model/span.h"
#include "model/worker_threads.h"

namespace quillon {

// Reused for every sample the thread handles. Block 0 of initial_prob holds
// the model the caller fitted, so repetition 0 of every refit starts from
// it; the other blocks are redrawn per sample.
struct BlrtModelFit {
  BlrtModelFit(Span<const double> probs, std::size_t n_cluster,
               std::size_t sum, std::size_t n_rep, std::size_t n_data,
               std::size_t n_feature = 1)
      : n_cluster(n_cluster),
        initial_prob(n_rep * n_cluster * sum, 0.0),
        posterior(n_data * n_cluster, 0.0),
        prior(n_data * n_cluster, 0.0),
        estimated_prob(n_cluster * sum, 0.0),
        regress_coeff(n_feature * (n_cluster - 1), 0.0) {
    std::copy(probs.begin(), probs.end(), initial_prob.begin());
  }

  // Posterior and prior for n_data observations: a sample of counted
  // patterns has as many rows as patterns. The buffers only grow, so
  // samples of no more patterns than before allocate nothing.
  void Resize(std::size_t n_data) {
    posterior.resize(n_data * n_cluster);
    prior.resize(n_data * n_cluster);
  }

  // Fills block rep of initial_prob with random probabilities.
  void DrawInitialProb(std::size_t rep, NOutcomes n_outcomes,
                       std::mt19937_64& rng) {
    const std::size_t block_size = n_outcomes.sum() * n_cluster;
    arma::Mat<double> block =
        MatrixView(Span<double>(initial_prob).subspan(rep * block_size,
                                                      block_size),
                   n_outcomes.sum(), n_cluster);
    RandomProb(n_outcomes, n_cluster, rng, block);
  }

  // Fits the model with fitter kind T to `data` (whose n_cluster is this
  // model's) with n_rep repetitions on this thread, passing `rng` through
  // them and back; returns the best log-likelihood, and sets is_converged
  // to whether that repetition stopped before control.max_iter.
  template <typename T>
  double Fit(const FitData& data, const FitControl& control,
             const std::atomic<bool>& stop_flag,
             std::unique_ptr<std::mt19937_64>& rng) {
    EmAlgorithmArraySerial fitter(
        data, initial_prob, control,
        FitResults{posterior, prior, estimated_prob, regress_coeff});
    fitter.set_stop_flag(&stop_flag);
    fitter.SetRng(std::move(rng));
    fitter.template Fit<T>();
    rng = fitter.MoveRng();
    is_converged = fitter.get_n_iter() < control.max_iter;
    return fitter.get_optimal_ln_l();
  }

  // The staged refit of `data` with fitter kind T (see control.staging and
  // BootstrapTest): the
  // start from block 0 to the end, then the control.n_rep - 1 random starts
  // of the later blocks in their stages, each group by a driver on this
  // thread whose generators (for the restarts of failed attempts) come from
  // one seed drawn from `rng`, first the group's from block 0. Returns the
  // best log-likelihood of the starts that ran their course, -inf if none
  // did, and sets is_converged to whether that start stopped before
  // control.max_iter (iterations of both stages counted).
  template <typename T>
  double FitStaged(const FitData& data, const FitControl& control,
                   const std::atomic<bool>& stop_flag, std::mt19937_64& rng) {
    const Staging& stages = control.staging;
    const std::size_t block_size = data.n_outcomes.sum() * n_cluster;
    const FitResults outputs{posterior, prior, estimated_prob, regress_coeff};
    const std::uint32_t estimate_seed = static_cast<std::uint32_t>(rng());
    const std::uint32_t random_seed = static_cast<std::uint32_t>(rng());
    const auto run = [&](std::size_t first, std::size_t n_rep,
                         std::uint32_t max_iter, std::uint32_t seed,
                         auto&& fit) {
      FitControl group = control;
      group.n_rep = n_rep;
      group.n_thread = 1;
      group.max_iter = max_iter;
      EmAlgorithmArray driver(
          data,
          Span<const double>(initial_prob)
              .subspan(first * block_size, n_rep * block_size),
          group, outputs);
      std::seed_seq seed_seq{seed};
      driver.SetSeed(seed_seq);
      driver.set_stop_flag(&stop_flag);
      return fit(driver);
    };
    // Each group gives its best log-likelihood and whether that start
    // stopped before max_iter.
    const auto kept = [&control](EmAlgorithmArray& driver) {
      return std::make_pair(driver.get_optimal_ln_l(),
                            driver.get_n_iter() < control.max_iter);
    };
    const auto fit_all = [&kept](EmAlgorithmArray& driver) {
      driver.template Fit<T>();
      return kept(driver);
    };
    const std::pair<double, bool> best =
        run(0, 1, control.max_iter, estimate_seed, fit_all);
    is_converged = best.second;
    const std::size_t n_random = control.n_rep - 1;
    const std::size_t n_random_long = stages.n_long - 1;
    if (n_random == 0) {
      return best.first;
    }
    std::pair<double, bool> best_random{
        -std::numeric_limits<double>::infinity(), true};
    if (n_random_long == n_random) {
      best_random =
          run(1, n_random, control.max_iter, random_seed, fit_all);
    } else if (n_random_long > 0) {
      best_random = run(1, n_random, control.max_iter, random_seed,
                        [&stages, n_random_long,
                         &kept](EmAlgorithmArray& driver) {
                          driver.template FitTwoStage<T>(n_random_long,
                                                         stages.short_iter);
                          return kept(driver);
                        });
    } else {
      // Only the short stage: a start that stopped before its limit has
      // converged and counts; one that reached it has not and does not.
      const std::uint32_t short_iter =
          std::min(stages.short_iter, control.max_iter);
      ln_l_array.resize(n_random);
      n_iter_array.resize(n_random);
      best_random = run(
          1, n_random, short_iter, random_seed,
          [&](EmAlgorithmArray& driver) {
            driver.set_ln_l_array(Span<double>(ln_l_array));
            driver.set_n_iter_array(Span<double>(n_iter_array));
            driver.template Fit<T>();
            std::pair<double, bool> best_short{
                -std::numeric_limits<double>::infinity(), true};
            for (std::size_t r = 0; r < n_random; ++r) {
              const bool is_finished = short_iter == control.max_iter ||
                                       n_iter_array[r] < short_iter;
              if (is_finished && ln_l_array[r] > best_short.first) {
                best_short = {ln_l_array[r],
                              n_iter_array[r] < control.max_iter};
              }
            }
            return best_short;
          });
    }
    // Ties keep the start from the estimates, as std::max would.
    if (best_random.first > best.first) {
      is_converged = best_random.second;
      return best_random.first;
    }
    return best.first;
  }

  std::size_t n_cluster;
  std::vector<double> initial_prob;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> estimated_prob;
  std::vector<double> regress_coeff;
  // Whether the start kept by the last Fit or FitStaged stopped before
  // max_iter: a refit that did not has a log-likelihood below its maximum.
  bool is_converged = true;
  // Every random start's log-likelihood and iterations in a short stage
  // without continuation.
  std::vector<double> ln_l_array;
  std::vector<double> n_iter_array;
};

// The sample loop of one bootstrap worker thread: takes sample indices from
// `n_done` until none is left (or another thread has failed). Every draw
// for sample b comes from one generator seeded with seeds[b], in a fixed
// order: the starting probabilities of repetitions 1 .. n_rep - 1 (null,
// then alternative, repetition by repetition), then the sample
// (`draw(rng)`), then whatever `fit(rng)` takes (the null fit's, then the
// alternative fit's); with is_sample_first the sample comes before the
// starting probabilities. `fit` returns the two best log-likelihoods {null,
// alternative}, and ratio[b] receives twice their difference; unless
// `unconverged` is empty, unconverged[b] receives which refits' kept starts
// stopped at max_iter: 1 the null one, 2 the alternative one, 3 both.
template <typename Draw, typename Refit>
void RunBlrtSamples(std::atomic<std::size_t>& n_done, std::size_t n_bootstrap,
                    const std::vector<std::uint32_t>& seeds,
                    const WorkerErrors& worker_errors, NOutcomes n_outcomes,
                    std::size_t n_rep, BlrtModelFit& null_fit,
                    BlrtModelFit& alt_fit, Span<double> ratio,
                    Span<int> unconverged, bool is_sample_first, Draw draw,
                    Refit fit) {
  // A sample already taken is finished even after another thread failed;
  // the check between samples keeps the wait for the others short.
  while (!worker_errors.is_stopping()) {
    const std::size_t b = n_done.fetch_add(1);
    if (b >= n_bootstrap) {
      break;
    }
    auto rng = std::make_unique<std::mt19937_64>(seeds[b]);
    if (is_sample_first) {
      draw(*rng);
    }
    for (std::size_t rep = 1; rep < n_rep; ++rep) {
      null_fit.DrawInitialProb(rep, n_outcomes, *rng);
      alt_fit.DrawInitialProb(rep, n_outcomes, *rng);
    }
    if (!is_sample_first) {
      draw(*rng);
    }
    const std::pair<double, double> ln_l = fit(rng);
    ratio[b] = 2.0 * (ln_l.second - ln_l.first);
    if (!unconverged.empty()) {
      unconverged[b] = (null_fit.is_converged ? 0 : 1) |
                       (alt_fit.is_converged ? 0 : 2);
    }
  }
}

}  // namespace quillon

#endif  // QUILLON_BLRT_BLRT_MODEL_FIT_H_
