// Bodies of EmAlgorithmArray's templates: the thread pool of one fit and its
// worker loop. Included at the end of em_algorithm_array.h.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_

#include <algorithm>
#include <limits>
#include <type_traits>

#include "em/em_algorithm_array.h"
#include "em/em_algorithm_regress.h"

namespace quillon {

template <typename T>
void EmAlgorithmArray::Fit() {
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
  // Without covariates a repetition's posterior and prior follow from its
  // probabilities and its prior vector by one E-step, so those two n_data x
  // n_cluster arrays are not copied for every improvement: one worker fits
  // in the caller's arrays, the others in their own, and only the small
  // results of the kept repetition are kept until the end.
  is_output_worker_free.store(!is_regress);
  best_prior.assign(is_regress ? 0 : data.n_cluster, 0.0);
  rep_in_outputs = control.n_rep;
  // Every worker's log-likelihood per observation, allocated once here for
  // all its repetitions (and the last E-step below) rather than by every
  // fitter: at a million observations, arrays of that size made and freed
  // per repetition leave the allocator holding several of them.
  std::vector<double> ln_l_buffers(control.n_thread * data.n_data);
  std::atomic<std::size_t> n_worker(0);
  auto work = [this, &ln_l_buffers, &n_worker] {
    const std::size_t worker = n_worker++;
    FitThread<T>(Span<double>(ln_l_buffers)
                     .subspan(worker * data.n_data, data.n_data));
  };
  RunWorkers(control.n_thread, worker_errors, work, should_stop);
  if constexpr (!is_regress) {
    const bool is_any_kept =
        optimal_ln_l > -std::numeric_limits<double>::infinity();
    if (!is_any_kept) {
      // What a failed repetition left there is no result.
      if (rep_in_outputs < control.n_rep) {
        std::fill(outputs.posterior.begin(), outputs.posterior.end(),
                  std::numeric_limits<double>::quiet_NaN());
        std::fill(outputs.prior.begin(), outputs.prior.end(),
                  std::numeric_limits<double>::quiet_NaN());
      }
    } else if (rep_in_outputs != best_rep_index) {
      // The kept repetition ended with an E-step on the probabilities and
      // prior kept, so the same E-step gives its posterior to the bit.
      T fitter(data, outputs.estimated_prob, control, outputs,
               Span<double>(ln_l_buffers).subspan(0, data.n_data));
      fitter.Evaluate(best_prior);
    }
  }
}

template <typename T>
void EmAlgorithmArray::FitThread(Span<double> ln_l_per_data) {
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
  const bool is_output_worker = is_output_worker_free.exchange(false);
  // The worker's own outputs, allocated once and reused without clearing
  // by every repetition it runs; the output worker has no posterior and
  // prior of its own.
  const std::size_t n_own =
      is_output_worker ? 0 : data.n_data * data.n_cluster;
  std::vector<double> posterior_buffer(n_own, 0.0);
  std::vector<double> prior_buffer(n_own, 0.0);
  const Span<double> fit_posterior =
      is_output_worker ? outputs.posterior : Span<double>(posterior_buffer);
  const Span<double> fit_prior =
      is_output_worker ? outputs.prior : Span<double>(prior_buffer);
  std::vector<double> prob_buffer(block_size, 0.0);
  std::vector<double> coeff_buffer(
      data.n_cluster == 0 ? 0 : data.n_feature * (data.n_cluster - 1), 0.0);
  std::vector<double> initial_buffer(block_size, 0.0);

  for (std::size_t rep = n_rep_done++;
       rep < control.n_rep && !stop_flag->load(); rep = n_rep_done++) {
    T fitter(data, initial_prob.subspan(rep * block_size, block_size),
             control,
             FitResults{fit_posterior, fit_prior, Span<double>(prob_buffer),
                        Span<double>(coeff_buffer)},
             ln_l_per_data);
    if (!best_initial_prob.empty()) {
      fitter.set_best_initial_prob(Span<double>(initial_buffer));
    }
    fitter.set_stop_flag(stop_flag);
    SetFitterRng(rep, fitter);
    if (is_output_worker) {
      // Only this worker writes rep_in_outputs; it is read after the join.
      rep_in_outputs = rep;
    }
    fitter.Fit();
    const double ln_l = fitter.get_ln_l();
    if (!ln_l_array.empty()) {
      ln_l_array[rep] = ln_l;
    }
    MoveRngBackFromFitter(fitter);

    std::lock_guard<std::mutex> lock(results_lock);
    has_restarted = has_restarted || fitter.get_has_restarted();
    // Among equal log-likelihoods the lowest repetition index is kept,
    // whichever worker publishes first, so the kept repetition does not
    // depend on the number of threads; -inf or NaN (a failed repetition) is
    // never kept.
    const bool is_tie_won_by_index =
        ln_l == optimal_ln_l &&
        ln_l > -std::numeric_limits<double>::infinity() &&
        rep < best_rep_index;
    if (ln_l > optimal_ln_l || is_tie_won_by_index) {
      best_rep_index = rep;
      optimal_ln_l = ln_l;
      n_iter = fitter.get_n_iter();
      std::copy(prob_buffer.begin(), prob_buffer.end(),
                outputs.estimated_prob.begin());
      if constexpr (is_regress) {
        std::copy(posterior_buffer.begin(), posterior_buffer.end(),
                  outputs.posterior.begin());
        std::copy(prior_buffer.begin(), prior_buffer.end(),
                  outputs.prior.begin());
        std::copy(coeff_buffer.begin(), coeff_buffer.end(),
                  outputs.regress_coeff.begin());
      } else {
        // The prior's matrix form has the vector's entry c in column c.
        for (std::size_t c = 0; c < data.n_cluster; ++c) {
          best_prior[c] = fit_prior[c * data.n_data];
        }
      }
      if (!best_initial_prob.empty()) {
        std::copy(initial_buffer.begin(), initial_buffer.end(),
                  best_initial_prob.begin());
      }
    }
  }
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
