// Bodies of EmAlgorithmArray's templates: the thread pool of one fit and its
// worker loop. Included at the end of em_algorithm_array.h.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "em/em_algorithm_array.h"
#include "em/em_algorithm_regress.h"

namespace quillon {

// Whether fitter kind T reports a variance on its floor (the mixed fitters);
// the categorical kinds cannot collapse.
template <typename T, typename = void>
struct ReportsVarianceFloor : std::false_type {};
template <typename T>
struct ReportsVarianceFloor<
    T, std::void_t<decltype(std::declval<const T&>().get_is_variance_floored())>>
    : std::true_type {};

// Whether `fitter`'s final estimates sit on a variance floor.
template <typename T>
bool IsCollapsed(const T& fitter) {
  if constexpr (ReportsVarianceFloor<T>::value) {
    return fitter.get_is_variance_floored();
  } else {
    return false;
  }
}

// The outputs of one worker's fits: the output worker writes its posterior
// and prior straight into the caller's memory, every other worker into
// buffers of its own; probabilities, coefficients and starting probabilities
// always into its own.
struct WorkerBuffers {
  WorkerBuffers(const FitData& data, const FitResults& outputs,
                bool is_output_worker)
      : is_output_worker(is_output_worker),
        posterior_buffer(is_output_worker ? 0 : data.n_data * data.n_cluster,
                         0.0),
        prior_buffer(posterior_buffer.size(), 0.0),
        fit_posterior(is_output_worker ? outputs.posterior
                                       : Span<double>(posterior_buffer)),
        fit_prior(is_output_worker ? outputs.prior
                                   : Span<double>(prior_buffer)),
        prob_buffer(data.n_outcomes.sum() * data.n_cluster, 0.0),
        coeff_buffer(data.n_cluster == 0
                         ? 0
                         : data.n_feature * (data.n_cluster - 1),
                     0.0),
        initial_buffer(prob_buffer.size(), 0.0) {}

  bool is_output_worker;
  std::vector<double> posterior_buffer;
  std::vector<double> prior_buffer;
  Span<double> fit_posterior;
  Span<double> fit_prior;
  std::vector<double> prob_buffer;
  std::vector<double> coeff_buffer;
  std::vector<double> initial_buffer;
};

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
  const std::size_t n_rep = control.n_rep;
  batch_ln_l.assign(batch_size > 0 ? n_rep : 0,
                    -std::numeric_limits<double>::infinity());
  histories.assign(is_abandoning ? n_rep : 0, std::vector<Checkpoint>());
  final_ln_l.assign(n_rep, -std::numeric_limits<double>::infinity());
  final_n_iter.assign(n_rep, 0);
  final_restarted.assign(n_rep, 0);
  final_collapsed.assign(n_rep, 0);
  is_kept_collapsed = false;
  is_done.assign(n_rep, 0);
  is_abandoned.assign(n_rep, 0);
  best_before.assign(n_rep + 1, -std::numeric_limits<double>::infinity());
  n_settled = 0;
  std::size_t n_before = 0;
  rep_end = batch_size > 0 ? std::min(batch_size, n_rep) : n_rep;
  n_rep_done.store(0);
  while (true) {
    if (start_draw) {
      start_draw(rep_end);
    }
    n_worker.store(0);
    RunWorkers(std::min(control.n_thread, rep_end - n_before), worker_errors,
               work, should_stop);
    if (rep_end == n_rep ||
        IsMaximumSettled(Span<const double>(batch_ln_l).subspan(0, rep_end),
                         n_before)) {
      break;
    }
    n_before = rep_end;
    rep_end = std::min(rep_end + batch_size, n_rep);
    n_rep_done.store(n_before);
    // The output worker of the next batch fits in the caller's arrays
    // again; rep_in_outputs follows it.
    is_output_worker_free.store(!is_regress);
  }
  n_rep_run = rep_end;
  if (is_abandoning) {
    // Every repetition run is settled now. The kept one is the best that
    // was not abandoned; it differs from the one kept while the workers
    // ran only where a repetition kept then turned out to be abandoned.
    // A collapsed start is kept only where every start collapsed.
    std::size_t kept = n_rep_run;
    double kept_ln_l = -std::numeric_limits<double>::infinity();
    bool kept_collapsed = false;
    for (std::size_t r = 0; r < n_rep_run; ++r) {
      if (is_abandoned[r] ||
          !(final_ln_l[r] > -std::numeric_limits<double>::infinity())) {
        continue;
      }
      const bool is_collapsed = final_collapsed[r] != 0;
      const bool is_better =
          kept == n_rep_run || (kept_collapsed && !is_collapsed) ||
          (kept_collapsed == is_collapsed && final_ln_l[r] > kept_ln_l);
      if (is_better) {
        kept = r;
        kept_ln_l = final_ln_l[r];
        kept_collapsed = is_collapsed;
      }
    }
    if (kept < n_rep_run && (kept != best_rep_index ||
                             is_abandoned[best_rep_index])) {
      RefitKept<T>(kept, Span<double>(ln_l_buffers).subspan(0, data.n_data));
    }
  }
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
  // The worker's own outputs, allocated once and reused without clearing
  // by every repetition it runs; the output worker has no posterior and
  // prior of its own.
  WorkerBuffers buffers(data, outputs, is_output_worker_free.exchange(false));
  auto& [is_output_worker, posterior_buffer, prior_buffer, fit_posterior,
         fit_prior, prob_buffer, coeff_buffer, initial_buffer] = buffers;

  for (std::size_t rep = n_rep_done++;
       rep < rep_end && !stop_flag->load(); rep = n_rep_done++) {
    T fitter(data, initial_prob.subspan(rep * block_size, block_size),
             control,
             FitResults{fit_posterior, fit_prior, Span<double>(prob_buffer),
                        Span<double>(coeff_buffer)},
             ln_l_per_data);
    if (!best_initial_prob.empty()) {
      fitter.set_best_initial_prob(Span<double>(initial_buffer));
    }
    fitter.set_stop_flag(stop_flag);
    if (control.accelerate) {
      fitter.set_accelerate(true);
    }
    if (is_abandoning) {
      histories[rep].reserve(control.max_iter / AbandonRule::kInterval + 1);
      fitter.set_abandon(
          [this, rep] {
            std::lock_guard<std::mutex> lock(results_lock);
            return best_before[std::min(n_settled, rep)];
          },
          &histories[rep]);
    }
    SetFitterRng(rep, fitter);
    if (is_output_worker) {
      // Only this worker writes rep_in_outputs; it is read after the join.
      rep_in_outputs = rep;
    }
    fitter.Fit();
    const double ln_l = fitter.get_ln_l();
    const bool is_collapsed = IsCollapsed(fitter);
    MoveRngBackFromFitter(fitter);

    std::lock_guard<std::mutex> lock(results_lock);
    final_ln_l[rep] = ln_l;
    final_collapsed[rep] = is_collapsed;
    final_n_iter[rep] = fitter.get_n_iter();
    final_restarted[rep] = fitter.get_has_restarted();
    is_done[rep] = 1;
    SettleFinished();
    // Among equal log-likelihoods the lowest repetition index is kept,
    // whichever worker publishes first, so the kept repetition does not
    // depend on the number of threads; -inf or NaN (a failed repetition) is
    // never kept, nor a start abandoned; a collapsed start only while no
    // sound one is.
    if (!fitter.get_is_abandoned() &&
        IsBetterThanKept(rep, ln_l, is_collapsed)) {
      Keep<is_regress>(rep, ln_l, fitter.get_n_iter(), is_collapsed,
                       buffers);
    }
  }
}

template <bool is_regress>
void EmAlgorithmArray::Keep(std::size_t rep, double ln_l,
                            std::uint32_t rep_n_iter, bool is_collapsed,
                            WorkerBuffers& buffers) {
  const auto& [is_output_worker, posterior_buffer, prior_buffer,
               fit_posterior, fit_prior, prob_buffer, coeff_buffer,
               initial_buffer] = buffers;
  best_rep_index = rep;
  optimal_ln_l = ln_l;
  is_kept_collapsed = is_collapsed;
  n_iter = rep_n_iter;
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

template <typename T>
void EmAlgorithmArray::RefitKept(std::size_t rep,
                                 Span<double> ln_l_per_data) {
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  // The same start, generator and arithmetic as its first fit, which ran
  // its course: the same fit to the bit.
  WorkerBuffers buffers(data, outputs, false);
  T fitter(data, initial_prob.subspan(rep * block_size, block_size), control,
           FitResults{buffers.fit_posterior, buffers.fit_prior,
                      Span<double>(buffers.prob_buffer),
                      Span<double>(buffers.coeff_buffer)},
           ln_l_per_data);
  if (!best_initial_prob.empty()) {
    fitter.set_best_initial_prob(Span<double>(buffers.initial_buffer));
  }
  fitter.set_stop_flag(stop_flag);
  if (control.accelerate) {
    fitter.set_accelerate(true);
  }
  SetFitterRng(rep, fitter);
  fitter.Fit();
  MoveRngBackFromFitter(fitter);
  Keep<is_regress>(rep, fitter.get_ln_l(), fitter.get_n_iter(),
                   IsCollapsed(fitter), buffers);
  // The caller's posterior and prior hold another repetition's.
  rep_in_outputs = control.n_rep;
}

template <typename T>
void EmAlgorithmArray::FitTwoStage(std::size_t n_long,
                                   std::uint32_t short_iter) {
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
  const std::size_t n_rep = control.n_rep;
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  n_long = std::max<std::size_t>(1, std::min(n_long, n_rep));
  n_rep_run = n_rep;
  if (start_draw) {
    start_draw(n_rep);
  }
  StageStore store;
  store.state_size = is_regress ? data.n_feature * (data.n_cluster - 1)
                                : data.n_cluster;
  store.probs.assign(n_rep * block_size, 0.0);
  store.state.assign(n_rep * store.state_size, 0.0);
  store.start.assign(best_initial_prob.empty() ? 0 : n_rep * block_size,
                     0.0);
  store.ln_l.assign(n_rep, -std::numeric_limits<double>::infinity());
  store.n_iter.assign(n_rep, 0);
  store.is_converged.assign(n_rep, 0);
  store.has_restarted.assign(n_rep, 0);
  store.is_collapsed.assign(n_rep, 0);
  std::vector<double> ln_l_buffers(control.n_thread * data.n_data);

  auto run_stage = [&](bool is_resume, const std::vector<std::size_t>& reps,
                       const FitControl& stage_control) {
    if (reps.empty()) {
      return;
    }
    n_rep_done.store(0);
    is_output_worker_free.store(true);
    std::atomic<std::size_t> n_worker(0);
    auto work = [&] {
      const std::size_t worker = n_worker++;
      StageThread<T>(is_resume, reps, stage_control, store,
                     Span<double>(ln_l_buffers)
                         .subspan(worker * data.n_data, data.n_data));
    };
    RunWorkers(std::min(control.n_thread, reps.size()), worker_errors, work,
               should_stop);
  };

  // Short stage: every repetition.
  std::vector<std::size_t> reps(n_rep);
  for (std::size_t r = 0; r < n_rep; ++r) {
    reps[r] = r;
  }
  FitControl short_control = control;
  short_control.max_iter = std::min(short_iter, control.max_iter);
  run_stage(false, reps, short_control);

  // The n_long best by the short stage's log-likelihood (a failed one,
  // -inf or NaN, last; a collapsed one below every sound one); of those,
  // the ones still climbing go on.
  auto rank_key = [&store](std::size_t r) {
    const double value = store.ln_l[r];
    return std::isnan(value) ? -std::numeric_limits<double>::infinity()
                             : value;
  };
  // Failed last, then collapsed, then sound, each by its value.
  auto rank_tier = [&store, &rank_key](std::size_t r) {
    if (!(rank_key(r) > -std::numeric_limits<double>::infinity())) {
      return 0;
    }
    return store.is_collapsed[r] != 0 ? 1 : 2;
  };
  std::stable_sort(reps.begin(), reps.end(),
                   [&rank_key, &rank_tier](std::size_t a, std::size_t b) {
                     const int tier_a = rank_tier(a);
                     const int tier_b = rank_tier(b);
                     if (tier_a != tier_b) {
                       return tier_a > tier_b;
                     }
                     return rank_key(a) > rank_key(b);
                   });
  std::vector<char> is_finished(n_rep, 0);
  for (std::size_t r = 0; r < n_rep; ++r) {
    is_finished[r] = store.is_converged[r];
  }
  std::vector<std::size_t> go_on;
  for (std::size_t k = 0; k < n_long; ++k) {
    const std::size_t r = reps[k];
    if (!store.is_converged[r] &&
        rank_key(r) > -std::numeric_limits<double>::infinity()) {
      go_on.push_back(r);
      is_finished[r] = 1;
    }
  }
  std::sort(go_on.begin(), go_on.end());
  run_stage(true, go_on, control);

  // The best of the finished ones; ties to the lower index; a collapsed one
  // only where every finished one collapsed.
  optimal_ln_l = -std::numeric_limits<double>::infinity();
  best_rep_index = 0;
  is_kept_collapsed = false;
  bool is_any_kept = false;
  final_collapsed.assign(n_rep, 0);
  for (std::size_t r = 0; r < n_rep; ++r) {
    has_restarted = has_restarted || store.has_restarted[r] != 0;
    if (!ln_l_array.empty()) {
      ln_l_array[r] = store.ln_l[r];
    }
    if (!n_iter_array.empty()) {
      n_iter_array[r] = static_cast<double>(store.n_iter[r]);
    }
    if (!finished_array.empty()) {
      finished_array[r] = is_finished[r];
    }
    final_collapsed[r] = store.is_collapsed[r];
    if (is_finished[r] &&
        IsBetterThanKept(r, store.ln_l[r], store.is_collapsed[r] != 0)) {
      optimal_ln_l = store.ln_l[r];
      best_rep_index = r;
      is_kept_collapsed = store.is_collapsed[r] != 0;
      is_any_kept = true;
    }
  }
  if (!is_any_kept) {
    std::fill(outputs.posterior.begin(), outputs.posterior.end(),
              std::numeric_limits<double>::quiet_NaN());
    std::fill(outputs.prior.begin(), outputs.prior.end(),
              std::numeric_limits<double>::quiet_NaN());
    return;
  }
  n_iter = store.n_iter[best_rep_index];
  // One E-step at the kept parameters: Resume with nothing left to iterate.
  FitControl final_control = control;
  final_control.max_iter = store.n_iter[best_rep_index];
  T fitter(data,
           Span<const double>(store.probs)
               .subspan(best_rep_index * block_size, block_size),
           final_control, outputs,
           Span<double>(ln_l_buffers).subspan(0, data.n_data));
  fitter.Resume(Span<const double>(store.state)
                    .subspan(best_rep_index * store.state_size,
                             store.state_size),
                store.n_iter[best_rep_index]);
  if (!best_initial_prob.empty()) {
    std::copy(store.start.begin() + best_rep_index * block_size,
              store.start.begin() + (best_rep_index + 1) * block_size,
              best_initial_prob.begin());
  }
}

template <typename T>
void EmAlgorithmArray::StageThread(bool is_resume,
                                   const std::vector<std::size_t>& reps,
                                   const FitControl& stage_control,
                                   StageStore& store,
                                   Span<double> ln_l_per_data) {
  constexpr bool is_regress = std::is_base_of<EmAlgorithmRegress, T>::value;
  const std::size_t block_size = data.n_outcomes.sum() * data.n_cluster;
  // The caller's posterior and prior are scratch until the final E-step:
  // one worker fits there, the others in arrays of their own.
  WorkerBuffers buffers(data, outputs, is_output_worker_free.exchange(false));
  auto& [is_output_worker, posterior_buffer, prior_buffer, fit_posterior,
         fit_prior, prob_buffer, coeff_buffer, initial_buffer] = buffers;
  const bool is_start_kept = !store.start.empty();

  for (std::size_t k = n_rep_done++; k < reps.size() && !stop_flag->load();
       k = n_rep_done++) {
    const std::size_t rep = reps[k];
    const Span<const double> from =
        is_resume ? Span<const double>(store.probs)
                        .subspan(rep * block_size, block_size)
                  : initial_prob.subspan(rep * block_size, block_size);
    T fitter(data, from, stage_control,
             FitResults{fit_posterior, fit_prior, Span<double>(prob_buffer),
                        Span<double>(coeff_buffer)},
             ln_l_per_data);
    if (is_start_kept) {
      if (is_resume) {
        std::copy(store.start.begin() + rep * block_size,
                  store.start.begin() + (rep + 1) * block_size,
                  initial_buffer.begin());
      }
      fitter.set_best_initial_prob(Span<double>(initial_buffer));
    }
    fitter.set_stop_flag(stop_flag);
    if (stage_control.accelerate) {
      fitter.set_accelerate(true);
    }
    if (is_resume) {
      SetResumeFitterRng(rep, fitter);
      fitter.Resume(Span<const double>(store.state)
                        .subspan(rep * store.state_size, store.state_size),
                    store.n_iter[rep]);
    } else {
      SetFitterRng(rep, fitter);
      fitter.Fit();
    }
    MoveRngBackFromFitter(fitter);
    // Every repetition writes only its own entries.
    store.ln_l[rep] = fitter.get_ln_l();
    store.n_iter[rep] = fitter.get_n_iter();
    store.is_converged[rep] = fitter.get_is_converged();
    store.is_collapsed[rep] = IsCollapsed(fitter);
    store.has_restarted[rep] =
        store.has_restarted[rep] || fitter.get_has_restarted();
    std::copy(prob_buffer.begin(), prob_buffer.end(),
              store.probs.begin() + rep * block_size);
    double* const state = store.state.data() + rep * store.state_size;
    if constexpr (is_regress) {
      std::copy(coeff_buffer.begin(), coeff_buffer.end(), state);
    } else {
      // The prior's matrix form has the vector's entry c in column c.
      for (std::size_t c = 0; c < data.n_cluster; ++c) {
        state[c] = fit_prior[c * data.n_data];
      }
    }
    if (is_start_kept) {
      std::copy(initial_buffer.begin(), initial_buffer.end(),
                store.start.begin() + rep * block_size);
    }
  }
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_IMPL_H_
