// The bootstrap likelihood ratio test that keeps the observed design:
// BootstrapTest over DesignSampling, samples drawn from the fitted null
// model with each observation keeping its covariates and its missing
// answers, both models refitted with the fitter kind their fits used.
#ifndef QUILLON_BLRT_DESIGN_BLRT_H_
#define QUILLON_BLRT_DESIGN_BLRT_H_

#include <cstddef>
#include <random>

#include "blrt/bootstrap_test.h"
#include "model/fit_inputs.h"
#include "model/span.h"

namespace quillon {

// Usage as BootstrapTest's.
//
// `observed` is the data both models were fitted to: its features (n_data x
// n_feature, column-major; with n_feature >= 2 both models are refitted by
// regression, and both must then have at least two classes), its responses
// (observation-major; where one is below 1 that answer is missing in every
// sample, and both models are refitted by the fitters for missing answers),
// n_outcomes and n_data. Its n_cluster and weights are not read: a table of
// counts is sampled by BootstrapTest<CountSampling>.
// `null_model.prior` holds each observation's class prior (n_data x
// n_cluster, column-major; for a regression, the softmax of its linear
// predictor), `null_model.probs` the classes' outcome probabilities; the
// samples are drawn from them. `alt_model.prior` is not read.
class DesignBlrt : public BootstrapTest<DesignSampling> {
 public:
  DesignBlrt(const FitData& observed, BlrtModel null_model,
             BlrtModel alt_model, std::size_t n_bootstrap,
             const FitControl& control, Span<double> bootstrap_ratio)
      : BootstrapTest<DesignSampling>(
            DesignSampling(observed, null_model.prior, null_model.probs),
            null_model, alt_model, n_bootstrap, control, bootstrap_ratio) {}

  // Draws one sample from the null model into `responses` (n_data *
  // n_category values), as Run draws them.
  void Bootstrap(std::mt19937_64& rng, Span<int> responses) const {
    sampler().people().Draw(rng, responses);
  }
};

}  // namespace quillon

#endif  // QUILLON_BLRT_DESIGN_BLRT_H_
