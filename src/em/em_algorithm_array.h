// Multi-start EM: every repetition of one model fitted from its own starting
// probabilities on worker threads, the one with the largest log-likelihood
// kept (one whose class collapsed onto a point only where every one did:
// get_n_collapsed). Repetition r is seeded from entry r of one seed sequence, so results
// do not depend on the number of threads.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "em/em_algorithm.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"
#include "model/worker_threads.h"

namespace quillon {

struct WorkerBuffers;

// Subclasses may override how fitters get their generators: SetSeed (make
// whatever SetFitterRng hands out), SetFitterRng (give the fitter of
// repetition r its generator before its fit) and MoveRngBackFromFitter (take
// it back after the fit, before the fitter is destroyed).
// A failure on any worker (an allocation, an Armadillo error, a fitter that
// refuses its arguments) stops the others from taking new repetitions; once
// every thread is joined, the first failure is rethrown to the caller of Fit.
class EmAlgorithmArray {
 public:
  // All control.n_rep repetitions of `data`, repetition r from block r of
  // `initial_prob` (sum x n_cluster values each), on control.n_thread
  // workers (at most n_rep); the kept repetition's estimates go to
  // `outputs` (regress_coeff: regression kinds only).
  EmAlgorithmArray(const FitData& data, Span<const double> initial_prob,
                   const FitControl& control, FitResults outputs);
  // The same inputs one by one, with and without covariates.
  EmAlgorithmArray(Span<const double> features, Span<const int> responses,
                   Span<const double> initial_prob, std::size_t n_data,
                   std::size_t n_feature, NOutcomes n_outcomes,
                   std::size_t n_cluster, std::size_t n_rep,
                   std::size_t n_thread, std::uint32_t max_iter,
                   double tolerance, Span<double> posterior,
                   Span<double> prior, Span<double> estimated_prob,
                   Span<double> regress_coeff);
  EmAlgorithmArray(Span<const int> responses, Span<const double> initial_prob,
                   std::size_t n_data, NOutcomes n_outcomes,
                   std::size_t n_cluster, std::size_t n_rep,
                   std::size_t n_thread, std::uint32_t max_iter,
                   double tolerance, Span<double> posterior,
                   Span<double> prior, Span<double> estimated_prob);
  virtual ~EmAlgorithmArray();

  EmAlgorithmArray(const EmAlgorithmArray&) = delete;
  EmAlgorithmArray& operator=(const EmAlgorithmArray&) = delete;

  virtual void SetSeed(std::seed_seq& seed_seq);

  // T: EmAlgorithm, EmAlgorithmNan, EmAlgorithmRegress or
  // EmAlgorithmNanRegress. Called once per object.
  template <typename T>
  void Fit();

  // Two-stage starts: all control.n_rep repetitions run for at most
  // `short_iter` iterations; the n_long with the highest log-likelihood then
  // (ties: the lower index) that have not converged yet continue from where
  // they stopped (Resume: probabilities, and prior vector or coefficients)
  // up to control.max_iter iterations in all. The kept repetition is the
  // best of those that ran their course: converged in the short stage, or
  // continued. Repetition r's short stage is seeded as Fit seeds it and its
  // continuation from a second seed derived from the same entry, so the
  // results do not depend on the number of threads. The kept repetition's
  // estimates are those of one E-step at its final parameters. n_long at
  // least 1 and at most n_rep; called once per object, instead of Fit.
  template <typename T>
  void FitTwoStage(std::size_t n_long, std::uint32_t short_iter);

  // Starts in batches (Fit only): the first `batch_size` repetitions, then
  // batches of as many more until IsMaximumSettled says the best value is
  // found, control.n_rep at most. Every batch is joined before the rule is
  // asked, and repetition r is seeded as without batches, so the
  // repetitions run and the kept one do not depend on the number of
  // threads. 0 (the default): all n_rep at once.
  void set_batch_size(std::size_t batch_size) {
    this->batch_size = batch_size;
  }
  // Starts made on demand: when set, Fit calls draw(n) before a batch runs,
  // with n the repetitions it will then have run in all (rising from call
  // to call), and FitTwoStage calls draw(n_rep) first; draw must fill the
  // blocks of `initial_prob` below n by then. A start that no batch reaches
  // is so never made (the default starts make 100 blocks and mostly run 20
  // of them). draw runs on the calling thread, before the workers, so the
  // blocks do not depend on the number of threads. None by default: every
  // block is given already.
  void set_start_draw(std::function<void(std::size_t)> draw) {
    start_draw = std::move(draw);
  }
  // Fit (not FitTwoStage) may abandon starts that cannot win: each start
  // is held against the best log-likelihood of the starts with a lower
  // index, abandoned or not as those ended (the reference), and stops at the
  // first checkpoint whose bound (AbandonRule) lies below the reference's
  // threshold. The reference of a start is its predecessors' results, not
  // whatever finished first, so the starts abandoned, their reported values
  // and the kept start do not depend on the number of threads: a start that
  // runs on while its reference is not yet complete, and turns out to have
  // passed such a checkpoint, is reported as stopped there; in the rare case
  // where it had been kept meanwhile (the bound was wrong), the kept start is
  // fitted again at the end. An abandoned start reports its log-likelihood
  // and iteration count at that checkpoint, status 2 in the finished array,
  // and is never kept. Off by default.
  void set_abandon(bool is_abandoning) { this->is_abandoning = is_abandoning; }
  // Starts the last Fit abandoned.
  std::size_t get_n_abandoned() const;
  // Starts of the last Fit or FitTwoStage (run, not abandoned) whose final
  // estimates sit on a variance floor: a class collapsed onto (nearly) one
  // point, where the likelihood is unbounded and the value says nothing.
  // Such a start ranks below every start that did not collapse: it is never
  // the abandonment reference, and it is kept only where every start
  // collapsed (the best of them; get_is_kept_collapsed() then says so).
  // Only fitters that report get_is_variance_floored() (the mixed ones) can
  // collapse; the rate floor of count items is a boundary, not a collapse.
  std::size_t get_n_collapsed() const;
  bool get_is_kept_collapsed() const { return is_kept_collapsed; }
  // Repetitions the last Fit or FitTwoStage ran: n_rep, or fewer where
  // batches stopped early; the arrays given to the setters are written for
  // these only.
  std::size_t get_n_rep_run() const { return n_rep_run; }
  // Starts that must reach the best log-likelihood before it counts as
  // found.
  static constexpr std::size_t kMinBest = 3;
  // Whether the log-likelihoods of the repetitions run (`ln_l`, the last
  // batch from index n_before on) settle the maximum: the best value
  // (within 1e-6 of its magnitude, 1e-6 absolute near 0; -inf and NaN
  // count for nothing) was reached by at least kMinBest of them, and it was
  // already known before the last batch, which found nothing higher. A
  // majority of one batch is not enough: on over-fitted models 7 or 8 of
  // 10 starts can agree on a value below the maximum.
  static bool IsMaximumSettled(Span<const double> ln_l, std::size_t n_before);

  void set_best_initial_prob(Span<double> best_initial_prob);
  void set_ln_l_array(Span<double> ln_l_array);
  // n_rep values: every repetition's iteration count (Fit and FitTwoStage).
  void set_n_iter_array(Span<double> n_iter_array) {
    this->n_iter_array = n_iter_array;
  }
  // n_rep values: 1 where the repetition ran its course, 0 where the short
  // stage of FitTwoStage stopped it, 2 where Fit abandoned it.
  void set_finished_array(Span<int> finished_array) {
    this->finished_array = finished_array;
  }
  // Both 0 while no repetition has been kept (every log-likelihood -inf or
  // NaN); get_optimal_ln_l() then is -inf.
  std::size_t get_best_rep_index() const { return best_rep_index; }
  double get_optimal_ln_l() const { return optimal_ln_l; }
  std::uint32_t get_n_iter() const {
    return static_cast<std::uint32_t>(n_iter);
  }
  bool get_has_restarted() const { return has_restarted; }

  // Asked by the calling thread while the repetitions run; a yes stops every
  // repetition at its next iteration and Fit throws Interrupted once all
  // threads are joined. With a check, all n_thread workers are started
  // threads and the calling thread only waits and asks.
  void set_stop_check(StopCheck should_stop) {
    this->should_stop = std::move(should_stop);
  }
  // The signal the repetitions look at between iterations: by default this
  // driver's own, raised by a failure or by the stop check; a driver run
  // inside another's worker is given the outer one.
  void set_stop_flag(const std::atomic<bool>* stop_flag) {
    this->stop_flag = stop_flag;
  }

 protected:
  virtual void SetFitterRng(std::size_t rep_index, EmAlgorithm& fitter);
  // The generator of repetition r's continuation in the second stage of
  // FitTwoStage: by default a stream of its own, so that a restart in it
  // does not repeat the short stage's draws.
  virtual void SetResumeFitterRng(std::size_t rep_index, EmAlgorithm& fitter);
  virtual void MoveRngBackFromFitter(EmAlgorithm& fitter);

  // One worker: takes repetitions until none is left or another worker
  // failed. `ln_l_per_data`: n_data values of its own for its fitters.
  template <typename T>
  void FitThread(Span<double> ln_l_per_data);
  // Fit's record of the repetitions in index order: every finished one
  // that follows a complete prefix of finished ones gets its status and
  // reported values there, under results_lock.
  void SettleFinished();
  // Copies the fit of repetition `rep` from a worker's buffers to the
  // outputs as the kept one, under results_lock.
  template <bool is_regress>
  void Keep(std::size_t rep, double ln_l, std::uint32_t rep_n_iter,
            bool is_collapsed, WorkerBuffers& buffers);
  // Whether a repetition ending at (ln_l, is_collapsed) beats the one kept
  // so far: a value (not -inf or NaN) that did not collapse beats one that
  // did; otherwise the larger value, ties to the lower index.
  bool IsBetterThanKept(std::size_t rep, double ln_l, bool is_collapsed) const;
  // Fits repetition `rep` again, without abandoning, and keeps it.
  template <typename T>
  void RefitKept(std::size_t rep, Span<double> ln_l_per_data);
  // What one repetition left behind in either stage of FitTwoStage.
  struct StageStore {
    std::vector<double> probs;   // n_rep blocks
    std::vector<double> state;   // n_rep x state_size
    std::vector<double> start;   // n_rep blocks, or empty
    std::vector<double> ln_l;
    std::vector<std::uint32_t> n_iter;
    std::vector<char> is_converged;
    std::vector<char> has_restarted;
    std::vector<char> is_collapsed;
    std::size_t state_size = 0;
  };
  // One stage's worker: fits the repetitions of `reps` it takes.
  template <typename T>
  void StageThread(bool is_resume, const std::vector<std::size_t>& reps,
                   const FitControl& stage_control, StageStore& store,
                   Span<double> ln_l_per_data);

  FitData data;
  // n_thread no more than n_rep.
  FitControl control;
  FitResults outputs;
  Span<double> best_initial_prob;
  double optimal_ln_l;
  std::size_t n_iter;
  bool has_restarted;
  Span<const double> initial_prob;
  std::atomic<std::size_t> n_rep_done;
  Span<double> ln_l_array;
  Span<double> n_iter_array;
  Span<int> finished_array;
  std::size_t best_rep_index;
  bool is_kept_collapsed = false;
  // Every repetition's collapse, as it ended (Fit and FitTwoStage).
  std::vector<char> final_collapsed;
  // Fit's batches: repetitions below rep_end are taken in the running
  // batch; every repetition's log-likelihood, for the stopping rule.
  std::size_t batch_size = 0;
  std::size_t rep_end = 0;
  std::function<void(std::size_t)> start_draw;
  std::size_t n_rep_run = 0;
  std::vector<double> batch_ln_l;
  std::mutex results_lock;
  // Abandonment (Fit): every repetition's checkpoints and final values,
  // whether it finished and was abandoned, the count of leading
  // repetitions settled, and best_before[r], the best reported value of the
  // settled repetitions below r that were not abandoned (-inf for none).
  bool is_abandoning = false;
  std::vector<std::vector<Checkpoint>> histories;
  std::vector<double> final_ln_l;
  std::vector<std::uint32_t> final_n_iter;
  std::vector<char> final_restarted;
  std::vector<char> is_done;
  std::vector<char> is_abandoned;
  std::vector<double> best_before;
  std::size_t n_settled = 0;
  std::unique_ptr<std::vector<std::uint32_t>> seed_array;
  // Kinds without covariates: whether no worker fits in the caller's
  // posterior and prior yet, the repetition that worker fitted last there
  // (n_rep: none), and the kept repetition's prior vector.
  std::atomic<bool> is_output_worker_free{false};
  std::size_t rep_in_outputs = 0;
  std::vector<double> best_prior;

 private:
  WorkerErrors worker_errors;
  StopCheck should_stop;
  const std::atomic<bool>* stop_flag = &worker_errors.stop_flag();
};

}  // namespace quillon

#include "em/em_algorithm_array_impl.h"

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_H_
