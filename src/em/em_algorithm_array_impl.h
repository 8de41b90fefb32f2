// Bodies of EmAlgorithmArray's templates: the thread pool of one fit and its
// worker loop. Included at the end of em_algorithm_array.h.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_

#include <algorithm>
#include <thread>
#include <type_traits>

#include "em/em_algorithm_array.h"
#include "em/em_algorithm_regress.h"

namespace quillon {

template <typename T>
void EmAlgorithmArray::Fit() {
  // n_thread is 0 only when n_rep or the requested count was; the list then
  // asks for SIZE_MAX handles and fails with std::length_error before any
  // thread starts or any output is written.
  std::vector<std::thread> threads(n_thread - 1);
  std::size_t n_started = 0;
  try {
    for (; n_started < threads.size(); ++n_started) {
      threads[n_started] = std::thread(&EmAlgorithmArray::FitThread<T>, this);
    }
  } catch (...) {
    // A thread that could not start: the ones already running finish the
    // repetition in hand and are joined before the failure goes on.
    StopWithError(std::current_exception());
  }
  if (!is_stopping.load()) {
    FitThread<T>();
  }
  for (std::size_t t = 0; t < n_started; ++t) {
    threads[t].join();
  }
  if (first_error) {
    std::rethrow_exception(first_error);
  }
}

template <typename T>
void EmAlgorithmArray::FitThread() {
  try {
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

    for (std::size_t rep = n_rep_done++; rep < n_rep && !is_stopping.load();
         rep = n_rep_done++) {
      T fitter(features, responses,
               initial_prob.subspan(rep * block_size, block_size), n_data,
               n_feature, n_outcomes, n_cluster, max_iter, tolerance,
               Span<double>(posterior_buffer), Span<double>(prior_buffer),
               Span<double>(prob_buffer), Span<double>(coeff_buffer));
      if (!best_initial_prob.empty()) {
        fitter.set_best_initial_prob(Span<double>(initial_buffer));
      }
      SetFitterRng(rep, fitter);
      fitter.Fit();
      const double ln_l = fitter.get_ln_l();
      if (!ln_l_array.empty()) {
        ln_l_array[rep] = ln_l;
      }
      MoveRngBackFromFitter(fitter);

      std::lock_guard<std::mutex> lock(results_lock);
      has_restarted = has_restarted || fitter.get_has_restarted();
      // Strict: among equal log-likelihoods the first published stays, and
      // -inf or NaN (a failed repetition) is never kept.
      if (ln_l > optimal_ln_l) {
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
  } catch (...) {
    StopWithError(std::current_exception());
  }
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
