// The bootstrap likelihood ratio test on complete samples from one class
// prior: BootstrapTest over PlainSampler, built from the two models.
#ifndef QUILLON_BLRT_BLRT_H_
#define QUILLON_BLRT_BLRT_H_

#include <cstddef>
#include <cstdint>
#include <random>

#include "blrt/bootstrap_test.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// Usage as BootstrapTest's. Each model's prior holds its n_cluster class
// weights; samples of n_data people are drawn from the null model's.
class Blrt : public BootstrapTest<PlainSampler> {
 public:
  // Samples of n_data observations from `null_model`, each refitted with
  // both models as `control` says (n_rep repetitions per refit, samples on
  // n_thread threads).
  Blrt(BlrtModel null_model, BlrtModel alt_model, std::size_t n_data,
       NOutcomes n_outcomes, std::size_t n_bootstrap,
       const FitControl& control, Span<double> bootstrap_ratio);
  // The same inputs one by one.
  Blrt(Span<const double> prior_null, Span<const double> prob_null,
       Span<const double> prior_alt, Span<const double> prob_alt,
       std::size_t n_data, NOutcomes n_outcomes, std::size_t n_bootstrap,
       std::size_t n_rep, std::size_t n_thread, std::uint32_t max_iter,
       double tolerance, Span<double> bootstrap_ratio);

  // Draws one sample of n_data observations from the given model, as Run
  // draws them from the null model.
  void Bootstrap(Span<const double> prior, Span<const double> probs,
                 std::mt19937_64& rng, Span<int> responses) const;

 private:
  std::size_t n_data_;
  NOutcomes n_outcomes_;
};

}  // namespace quillon

#endif  // QUILLON_BLRT_BLRT_H_
