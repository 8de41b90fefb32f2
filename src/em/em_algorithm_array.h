// Multi-start EM: every repetition of one model fitted from its own starting
// probabilities on worker threads, the one with the largest log-likelihood
// kept. Repetition r is seeded from entry r of one seed sequence, so results
// do not depend on the number of threads.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "em/em_algorithm.h"
#include "em/worker_threads.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// Subclasses may override how fitters get their generators: SetSeed (make
// whatever SetFitterRng hands out), SetFitterRng (give the fitter of
// repetition r its generator before its fit) and MoveRngBackFromFitter (take
// it back after the fit, before the fitter is destroyed).
// A failure on any worker (an allocation, an Armadillo error, a fitter that
// refuses its arguments) stops the others from taking new repetitions; once
// every thread is joined, the first failure is rethrown to the caller of Fit.
class EmAlgorithmArray {
 public:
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

  void set_best_initial_prob(Span<double> best_initial_prob);
  void set_ln_l_array(Span<double> ln_l_array);
  // Both 0 while no repetition has been kept (every log-likelihood -inf or
  // NaN); get_optimal_ln_l() then is -inf.
  std::size_t get_best_rep_index() const { return best_rep_index; }
  double get_optimal_ln_l() const { return optimal_ln_l; }
  std::uint32_t get_n_iter() const {
    return static_cast<std::uint32_t>(n_iter);
  }
  bool get_has_restarted() const { return has_restarted; }

 protected:
  virtual void SetFitterRng(std::size_t rep_index, EmAlgorithm& fitter);
  virtual void MoveRngBackFromFitter(EmAlgorithm& fitter);

  // One worker: takes repetitions until none is left or another worker
  // failed.
  template <typename T>
  void FitThread();

  Span<const double> features;
  Span<const int> responses;
  std::size_t n_data;
  std::size_t n_feature;
  NOutcomes n_outcomes;
  std::size_t n_cluster;
  std::uint32_t max_iter;
  double tolerance;
  Span<double> posterior;
  Span<double> prior;
  Span<double> estimated_prob;
  Span<double> regress_coeff;
  Span<double> best_initial_prob;
  std::size_t n_rep;
  double optimal_ln_l;
  std::size_t n_iter;
  bool has_restarted;
  Span<const double> initial_prob;
  std::atomic<std::size_t> n_rep_done;
  Span<double> ln_l_array;
  std::size_t best_rep_index;
  std::size_t n_thread;
  std::mutex results_lock;
  std::unique_ptr<std::vector<std::uint32_t>> seed_array;

 private:
  WorkerErrors worker_errors;
};

}  // namespace quillon

#include "em/em_algorithm_array_impl.h"

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_H_
