// One bootstrap worker's buffers for refitting one model, and the sample
// loop of one worker thread, for BootstrapTest whatever its sampler.
#ifndef QUILLON_BLRT_BLRT_MODEL_FIT_H_
#define QUILLON_BLRT_BLRT_MODEL_FIT_H_

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "arma.h"
#include "blrt/bootstrap_test.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_array_serial.h"
#include "em/em_algorithm_regress.h"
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
        n_rep(n_rep),
        initial_prob(n_rep * n_cluster * sum, 0.0),
        posterior(n_data * n_cluster, 0.0),
        prior(n_data * n_cluster, 0.0),
        estimated_prob(n_cluster * sum, 0.0),
        regress_coeff(n_feature * (n_cluster - 1), 0.0),
        ln_l_per_data(n_data, 0.0) {
    std::copy(probs.begin(), probs.end(), initial_prob.begin());
  }

  // Posterior and prior for n_data observations: a sample of counted
  // patterns has as many rows as patterns. The buffers only grow, so
  // samples of no more patterns than before allocate nothing.
  void Resize(std::size_t n_data) {
    posterior.resize(n_data * n_cluster);
    prior.resize(n_data * n_cluster);
    ln_l_per_data.resize(n_data);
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
  // BootstrapTest), serially on this thread: the start from block 0 to the
  // end, then the control.n_rep - 1 random starts of the later blocks in
  // their stages. The start from the estimates takes its generator (for the
  // restarts of failed attempts) from one seed drawn from `rng`, the random
  // ones theirs from a second: the values of one seed sequence, one per
  // random start, its continuation the same value xor 0x9e3779b9, as
  // EmAlgorithmArray seeds its repetitions. `rules` (see RefitRules) may stop
  // long starts early. Returns the best log-likelihood of the starts that
  // ran their course (converged, settled or continued to max_iter, not
  // abandoned), -inf if none did, and sets is_converged to whether that
  // start stopped before control.max_iter (iterations of both stages
  // counted). Adds the EM steps of every start to n_steps.
  template <typename T>
  double FitStaged(const FitData& data, const FitControl& control,
                   const RefitRules& rules,
                   const std::atomic<bool>& stop_flag, std::mt19937_64& rng) {
    constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
    const Staging& stages = control.staging;
    const std::size_t block_size = data.n_outcomes.sum() * n_cluster;
    const std::size_t state_size = is_regress ? regress_coeff.size()
                                              : n_cluster;
    const std::uint32_t estimate_seed = static_cast<std::uint32_t>(rng());
    const std::uint32_t random_seed = static_cast<std::uint32_t>(rng());
    const std::size_t n_random = control.n_rep - 1;
    const std::size_t n_random_long = std::min(stages.n_long - 1, n_random);
    const bool has_short_stage = n_random_long < n_random;
    // One start: from `from`, or resumed from `state` after n_iter_done
    // iterations, up to max_iter; abandoned (with rules.abandon) where it
    // cannot reach `reference`.
    struct Outcome {
      double ln_l;
      std::uint32_t n_iter;
      bool is_converged;
      bool is_abandoned;
    };
    const auto run = [&](Span<const double> from, Span<const double> state,
                         std::uint32_t n_iter_done, std::uint32_t max_iter,
                         std::uint32_t seed, double reference) {
      FitControl one = control;
      one.n_rep = 1;
      one.n_thread = 1;
      one.max_iter = max_iter;
      T fitter(data, from, one,
               FitResults{posterior, prior, estimated_prob, regress_coeff},
               Span<double>(ln_l_per_data));
      fitter.set_stop_flag(&stop_flag);
      if (control.accelerate) {
        fitter.set_squarem_backtrack(rules.backtrack);
        fitter.set_accelerate(true);
      }
      fitter.set_seed(seed);
      fitter.set_settle(rules.settle);
      const bool is_abandoning =
          rules.abandon &&
          reference > -std::numeric_limits<double>::infinity();
      if (is_abandoning) {
        history.clear();
        history.reserve(max_iter / AbandonRule::kInterval + 1);
        fitter.set_abandon([reference] { return reference; }, &history);
      }
      if (state.empty()) {
        fitter.Fit();
      } else {
        fitter.Resume(state, n_iter_done);
      }
      n_steps += fitter.get_n_iter() - n_iter_done;
      return Outcome{fitter.get_ln_l(), fitter.get_n_iter(),
                     fitter.get_is_converged(), fitter.get_is_abandoned()};
    };
    const auto block = [&](std::size_t rep) {
      return Span<const double>(initial_prob)
          .subspan(rep * block_size, block_size);
    };
    const auto first_seed = [](std::uint32_t seed, std::size_t n_value,
                               std::vector<std::uint32_t>& values) {
      std::seed_seq seed_seq{seed};
      values.resize(n_value);
      seed_seq.generate(values.begin(), values.end());
    };

    first_seed(estimate_seed, 1, seeds);
    const Outcome from_estimates =
        run(block(0), Span<const double>(), 0, control.max_iter, seeds[0],
            -std::numeric_limits<double>::infinity());
    double best_ln_l = std::isnan(from_estimates.ln_l)
                           ? -std::numeric_limits<double>::infinity()
                           : from_estimates.ln_l;
    is_converged = from_estimates.n_iter < control.max_iter;
    if (n_random == 0) {
      return best_ln_l;
    }
    first_seed(random_seed, n_random, seeds);
    // Random start k (block k + 1): its short stage, kept to go on from.
    short_ln_l.assign(n_random, -std::numeric_limits<double>::infinity());
    short_n_iter.assign(n_random, 0);
    short_converged.assign(n_random, 0);
    go_on.clear();
    if (has_short_stage) {
      const std::uint32_t short_iter =
          std::min(stages.short_iter, control.max_iter);
      stage_probs.resize(n_random * block_size);
      stage_state.resize(n_random * state_size);
      for (std::size_t k = 0; k < n_random; ++k) {
        const Outcome outcome = run(block(k + 1), Span<const double>(), 0,
                                    short_iter, seeds[k],
                                    -std::numeric_limits<double>::infinity());
        short_ln_l[k] = outcome.ln_l;
        short_n_iter[k] = outcome.n_iter;
        short_converged[k] = outcome.is_converged;
        std::copy(estimated_prob.begin(), estimated_prob.end(),
                  stage_probs.begin() + k * block_size);
        double* const state = stage_state.data() + k * state_size;
        if constexpr (is_regress) {
          std::copy(regress_coeff.begin(), regress_coeff.end(), state);
        } else {
          // The prior's matrix form has the vector's entry c in column c.
          for (std::size_t c = 0; c < n_cluster; ++c) {
            state[c] = prior[c * data.n_data];
          }
        }
      }
      // The n_random_long best by the short stage's log-likelihood (a
      // failed one, -inf or NaN, last; ties: the lower index); of those,
      // the ones still climbing go on, in index order.
      const auto rank_key = [this](std::size_t k) {
        return std::isnan(short_ln_l[k])
                   ? -std::numeric_limits<double>::infinity()
                   : short_ln_l[k];
      };
      rank.resize(n_random);
      for (std::size_t k = 0; k < n_random; ++k) {
        rank[k] = k;
      }
      std::stable_sort(rank.begin(), rank.end(),
                       [&rank_key](std::size_t a, std::size_t b) {
                         return rank_key(a) > rank_key(b);
                       });
      for (std::size_t j = 0; j < n_random_long; ++j) {
        const std::size_t k = rank[j];
        if (!short_converged[k] &&
            rank_key(k) > -std::numeric_limits<double>::infinity()) {
          go_on.push_back(k);
        }
      }
      std::sort(go_on.begin(), go_on.end());
    } else {
      for (std::size_t k = 0; k < n_random; ++k) {
        go_on.push_back(k);
      }
    }
    // Every random start that ran its course: converged in the short stage
    // or continued to the end; ties keep the lower index, and the start
    // from the estimates before them all.
    std::size_t next = 0;
    for (std::size_t k = 0; k < n_random; ++k) {
      double ln_l = short_ln_l[k];
      std::uint32_t n_iter = short_n_iter[k];
      // Without continuations the short stage is all there is: with it as
      // long as max_iter, every start has run its course.
      bool is_finished =
          has_short_stage &&
          (short_converged[k] ||
           (n_random_long == 0 && stages.short_iter >= control.max_iter));
      if (next < go_on.size() && go_on[next] == k) {
        ++next;
        const Outcome outcome =
            has_short_stage
                ? run(Span<const double>(stage_probs)
                          .subspan(k * block_size, block_size),
                      Span<const double>(stage_state)
                          .subspan(k * state_size, state_size),
                      short_n_iter[k], control.max_iter,
                      seeds[k] ^ 0x9e3779b9U, best_ln_l)
                : run(block(k + 1), Span<const double>(), 0,
                      control.max_iter, seeds[k], best_ln_l);
        ln_l = outcome.ln_l;
        n_iter = outcome.n_iter;
        is_finished = !outcome.is_abandoned;
        n_abandoned += outcome.is_abandoned;
      }
      if (is_finished && ln_l > best_ln_l) {
        best_ln_l = ln_l;
        is_converged = n_iter < control.max_iter;
      }
    }
    return best_ln_l;
  }

  std::size_t n_cluster;
  // Starts of every refit, the one from the estimates included.
  std::size_t n_rep;
  std::vector<double> initial_prob;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> estimated_prob;
  std::vector<double> regress_coeff;
  // Whether the start kept by the last Fit or FitStaged stopped before
  // max_iter: a refit that did not has a log-likelihood below its maximum.
  bool is_converged = true;
  // EM steps of every start of every refit so far, and continued random
  // starts abandoned (RefitRules).
  std::size_t n_steps = 0;
  std::size_t n_abandoned = 0;
  // FitStaged's scratch, reused from sample to sample: the random starts'
  // seeds, short-stage results, probabilities and states, their order by
  // log-likelihood, those that go on, and an abandoned start's
  // checkpoints; every fitter's log-likelihood per observation.
  std::vector<std::uint32_t> seeds;
  std::vector<double> short_ln_l;
  std::vector<std::uint32_t> short_n_iter;
  std::vector<char> short_converged;
  std::vector<double> stage_probs;
  std::vector<double> stage_state;
  std::vector<std::size_t> rank;
  std::vector<std::size_t> go_on;
  std::vector<Checkpoint> history;
  std::vector<double> ln_l_per_data;
};

// The sample loop of one bootstrap worker thread: takes sample indices from
// `n_done` until none is left (or another thread has failed). Every draw
// for sample b comes from one generator seeded with seeds[b], in a fixed
// order: the starting probabilities of repetitions 1 .. n_rep - 1 (null,
// then alternative, repetition by repetition, each model as far as its own
// n_rep goes), then the sample
// (`draw(rng)`), then whatever `fit(rng)` takes (the null fit's, then the
// alternative fit's); with is_sample_first the sample comes before the
// starting probabilities. `fit` returns the two best log-likelihoods {null,
// alternative}, and ratio[b] receives twice their difference; unless
// `unconverged` is empty, unconverged[b] receives which refits' kept starts
// stopped at max_iter: 1 the null one, 2 the alternative one, 3 both; and
// unless `steps` is empty (2 x n_bootstrap values), steps[b] and
// steps[n_bootstrap + b] receive the EM steps of the staged null and
// alternative refits (0 for refits in one stage).
template <typename Draw, typename Refit>
void RunBlrtSamples(std::atomic<std::size_t>& n_done, std::size_t n_bootstrap,
                    const std::vector<std::uint32_t>& seeds,
                    const WorkerErrors& worker_errors, NOutcomes n_outcomes,
                    BlrtModelFit& null_fit, BlrtModelFit& alt_fit,
                    Span<double> ratio, Span<int> unconverged,
                    Span<double> steps, bool is_sample_first, Draw draw,
                    Refit fit) {
  const std::size_t n_rep = std::max(null_fit.n_rep, alt_fit.n_rep);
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
      if (rep < null_fit.n_rep) {
        null_fit.DrawInitialProb(rep, n_outcomes, *rng);
      }
      if (rep < alt_fit.n_rep) {
        alt_fit.DrawInitialProb(rep, n_outcomes, *rng);
      }
    }
    null_fit.n_steps = 0;
    alt_fit.n_steps = 0;
    if (!is_sample_first) {
      draw(*rng);
    }
    const std::pair<double, double> ln_l = fit(rng);
    ratio[b] = 2.0 * (ln_l.second - ln_l.first);
    if (!unconverged.empty()) {
      unconverged[b] = (null_fit.is_converged ? 0 : 1) |
                       (alt_fit.is_converged ? 0 : 2);
    }
    if (!steps.empty()) {
      steps[b] = static_cast<double>(null_fit.n_steps);
      steps[n_bootstrap + b] = static_cast<double>(alt_fit.n_steps);
    }
  }
}

}  // namespace quillon

#endif  // QUILLON_BLRT_BLRT_MODEL_FIT_H_
