// One bootstrap worker's buffers for refitting one model, shared by both
// bootstrap test drivers: the one for complete answers without covariates
// and the one that keeps the observed design.
#ifndef QUILLON_BLRT_BLRT_MODEL_FIT_H_
#define QUILLON_BLRT_BLRT_MODEL_FIT_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "arma.h"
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
  // them and back; returns the best log-likelihood.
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
    return fitter.get_optimal_ln_l();
  }

  std::size_t n_cluster;
  std::vector<double> initial_prob;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> estimated_prob;
  std::vector<double> regress_coeff;
};

// The sample loop of one bootstrap worker thread: takes sample indices from
// `n_done` until none is left (or another thread has failed). Every draw
// for sample b comes from one generator seeded with seeds[b], in a fixed
// order: the starting probabilities of repetitions 1 .. n_rep - 1 (null,
// then alternative, repetition by repetition), then whatever
// `draw_and_fit(rng)` takes (the sample, the null fit's restarts, the
// alternative fit's restarts); it returns the two best log-likelihoods
// {null, alternative}, and ratio[b] receives twice their difference.
template <typename DrawAndFit>
void RunBlrtSamples(std::atomic<std::size_t>& n_done, std::size_t n_bootstrap,
                    const std::vector<std::uint32_t>& seeds,
                    const WorkerErrors& worker_errors, NOutcomes n_outcomes,
                    std::size_t n_rep, BlrtModelFit& null_fit,
                    BlrtModelFit& alt_fit, Span<double> ratio,
                    DrawAndFit draw_and_fit) {
  // A sample already taken is finished even after another thread failed;
  // the check between samples keeps the wait for the others short.
  while (!worker_errors.is_stopping()) {
    const std::size_t b = n_done.fetch_add(1);
    if (b >= n_bootstrap) {
      break;
    }
    auto rng = std::make_unique<std::mt19937_64>(seeds[b]);
    for (std::size_t rep = 1; rep < n_rep; ++rep) {
      null_fit.DrawInitialProb(rep, n_outcomes, *rng);
      alt_fit.DrawInitialProb(rep, n_outcomes, *rng);
    }
    const std::pair<double, double> ln_l = draw_and_fit(rng);
    ratio[b] = 2.0 * (ln_l.second - ln_l.first);
  }
}

}  // namespace quillon

#endif  // QUILLON_BLRT_BLRT_MODEL_FIT_H_
