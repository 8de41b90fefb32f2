// The factory of standard error calculators.
#include "error/init_standard_error.h"

#include "error/regularised_error.h"
#include "error/standard_error_regress.h"

namespace quillon {

namespace {

template <typename T>
std::unique_ptr<StandardError> Make(
    Span<const double> features, Span<const int> responses,
    Span<const double> probs, Span<const double> prior,
    Span<const double> posterior, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, Span<double> prior_error,
    Span<double> probs_error, Span<double> regress_coeff_error) {
  return std::make_unique<T>(features, responses, probs, prior, posterior,
                             n_data, n_feature, n_outcomes, n_cluster,
                             prior_error, probs_error, regress_coeff_error);
}

}  // namespace

std::unique_ptr<StandardError> InitStandardError(
    std::size_t n_feature, bool use_smooth, Span<const double> features,
    Span<const int> responses, Span<const double> probs,
    Span<const double> prior, Span<const double> posterior,
    std::size_t n_data, std::size_t n_feature_model, NOutcomes n_outcomes,
    std::size_t n_cluster, Span<double> prior_error, Span<double> probs_error,
    Span<double> regress_coeff_error) {
  auto make = n_feature == 1
                  ? (use_smooth ? &Make<RegularisedError> : &Make<StandardError>)
                  : (use_smooth ? &Make<RegularisedErrorRegress>
                                : &Make<StandardErrorRegress>);
  return make(features, responses, probs, prior, posterior, n_data,
              n_feature_model, n_outcomes, n_cluster, prior_error, probs_error,
              regress_coeff_error);
}

}  // namespace quillon
