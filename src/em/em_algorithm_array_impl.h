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
  auto work = [this] { FitThread<T>(); };
  RunWorkers(n_thread, worker_errors, work, should_stop);
}

template <typename T>
void EmAlgorithmArray::FitThread() {
  const std::size_t block_size = n_outcomes.sum() * n_cluster;
  // The worker's own outputs, allocated once and reused without clearing
  // by every repetition it runs.
  std::vector<double> posterior_buffer(n_data * n_cluster, 0.0);
  std::vector<double> prior_buffer(n_data * n_cluster, 0.0);
  std::vector<double> prob_buffer(block_size, 0.0);
  std::vector<double> coeff_buffer(
      n_cluster == 0 ? 0 : n_feature * (n_cluster - 1), 0.0);
  std::vector<double> initial_buffer(block_size, 0.0);
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;

  for (std::size_t rep = n_rep_done++;
       rep < n_rep && !stop_flag->load(); rep = n_rep_done++) {
    T fitter(features, responses,
             initial_prob.subspan(rep * block_size, block_size), n_data,
             n_feature, n_outcomes, n_cluster, max_iter, tolerance,
             Span<double>(posterior_buffer), Span<double>(prior_buffer),
             Span<double>(prob_buffer), Span<double>(coeff_buffer));
    if (!best_initial_prob.empty()) {
      fitter.set_best_initial_prob(Span<double>(initial_buffer));
    }
    fitter.set_stop_flag(stop_flag);
    SetFitterRng(rep, fitter);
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
        ln_l == optimal_ln_l && ln_l > -std::numeric_limits<double>::infinity() &&
        rep < best_rep_index;
    if (ln_l > optimal_ln_l || is_tie_won_by_index) {
      best_rep_index = rep;
      optimal_ln_l = ln_l;
      n_iter = fitter.get_n_iter();
      std::copy(posterior_buffer.begin(), posterior_buffer.end(),
                posterior.begin());
      std::copy(prior_buffer.begin(), prior_buffer.end(), prior.begin());
      std::copy(prob_buffer.begin(), prob_buffer.end(),
                estimated_prob.begin());
      if constexpr (is_regress) {
        std::copy(coeff_buffer.begin(), coeff_buffer.end(),
                  regress_coeff.begin());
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
