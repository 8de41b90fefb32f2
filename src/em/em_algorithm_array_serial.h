// Multi-start EM on the calling thread with one generator that passes from
// each repetition's fitter to the next: the result is a function of the data,
// the starting probabilities and the generator's state when Fit starts. The
// bootstrap test runs two of these per sample on its own worker threads.
#ifndef QUILLON_EM_EM_ALGORITHM_ARRAY_SERIAL_H_
#define QUILLON_EM_EM_ALGORITHM_ARRAY_SERIAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// EmAlgorithmArray with one thread. Overrides SetSeed (one seed and the
// driver's generator), SetFitterRng (moves the driver's generator into the
// fitter) and MoveRngBackFromFitter (takes it back after the fit).
class EmAlgorithmArraySerial : public EmAlgorithmArray {
 public:
  // EmAlgorithmArray's inputs; control.n_thread is not read.
  EmAlgorithmArraySerial(const FitData& data, Span<const double> initial_prob,
                         const FitControl& control, FitResults outputs);
  EmAlgorithmArraySerial(Span<const double> features,
                         Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         std::size_t n_feature, NOutcomes n_outcomes,
                         std::size_t n_cluster, std::size_t n_rep,
                         std::uint32_t max_iter, double tolerance,
                         Span<double> posterior, Span<double> prior,
                         Span<double> estimated_prob,
                         Span<double> regress_coeff);
  EmAlgorithmArraySerial(Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         NOutcomes n_outcomes, std::size_t n_cluster,
                         std::size_t n_rep, std::uint32_t max_iter,
                         double tolerance, Span<double> posterior,
                         Span<double> prior, Span<double> estimated_prob);
  ~EmAlgorithmArraySerial() override;

  void SetSeed(std::seed_seq& seed_seq) override;
  void SetSeed(std::uint32_t seed);
  void SetRng(std::unique_ptr<std::mt19937_64> rng);
  // Empty until a SetSeed form or SetRng gave the driver a generator, and
  // after the previous MoveRng.
  std::unique_ptr<std::mt19937_64> MoveRng();

 protected:
  // Without a generator of its own the driver leaves the first fitter its
  // clock-seeded one, which then passes on to the later repetitions.
  void SetFitterRng(std::size_t rep_index, EmAlgorithm& fitter) override;
  // Both stages of FitTwoStage draw from the one generator too, handed on
  // in the order the repetitions run.
  void SetResumeFitterRng(std::size_t rep_index, EmAlgorithm& fitter) override;
  void MoveRngBackFromFitter(EmAlgorithm& fitter) override;

 private:
  std::unique_ptr<std::mt19937_64> rng;
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_ARRAY_SERIAL_H_
