#include "blrt/blrt.h"

#include "blrt/random.h"

namespace quillon {

Blrt::Blrt(BlrtModel null_model, BlrtModel alt_model, std::size_t n_data,
           NOutcomes n_outcomes, std::size_t n_bootstrap,
           const FitControl& control, Span<double> bootstrap_ratio)
    : BootstrapTest<PlainSampler>(
          PlainSampler(null_model.prior, null_model.probs, n_data,
                       n_outcomes),
          null_model, alt_model, n_bootstrap, control, bootstrap_ratio),
      n_data_(n_data),
      n_outcomes_(n_outcomes) {}

Blrt::Blrt(Span<const double> prior_null, Span<const double> prob_null,
           Span<const double> prior_alt, Span<const double> prob_alt,
           std::size_t n_data, NOutcomes n_outcomes, std::size_t n_bootstrap,
           std::size_t n_rep, std::size_t n_thread, std::uint32_t max_iter,
           double tolerance, Span<double> bootstrap_ratio)
    : Blrt(BlrtModel{prior_null, prob_null}, BlrtModel{prior_alt, prob_alt},
           n_data, n_outcomes, n_bootstrap,
           FitControl{max_iter, tolerance, n_rep, n_thread}, bootstrap_ratio) {}

void Blrt::Bootstrap(Span<const double> prior, Span<const double> probs,
                     std::mt19937_64& rng, Span<int> responses) const {
  Random(prior, probs, n_data_, n_outcomes_, rng, responses);
}

}  // namespace quillon
