// The factory of standard error calculators.
#include "error/init_standard_error.h"

#include "error/regularised_error.h"
#include "error/standard_error_regress.h"

namespace quillon {

namespace {

template <typename T>
struct Kind {
  using type = T;
};

}  // namespace

std::unique_ptr<StandardError> InitStandardError(
    std::size_t n_feature, bool use_smooth, Span<const double> features,
    Span<const int> responses, Span<const double> probs,
    Span<const double> prior, Span<const double> posterior, std::size_t n_data,
    std::size_t n_feature_model, NOutcomes n_outcomes, std::size_t n_cluster,
    Span<double> prior_error, Span<double> probs_error,
    Span<double> regress_coeff_error) {
  // One argument list for all four kinds; `kind` only carries the type.
  auto make = [&](auto kind) -> std::unique_ptr<StandardError> {
    using Calculator = typename decltype(kind)::type;
    return std::make_unique<Calculator>(
        features, responses, probs, prior, posterior, n_data, n_feature_model,
        n_outcomes, n_cluster, prior_error, probs_error, regress_coeff_error);
  };
  if (n_feature == 1) {
    return use_smooth ? make(Kind<RegularisedError>())
                      : make(Kind<StandardError>());
  }
  return use_smooth ? make(Kind<RegularisedErrorRegress>())
                    : make(Kind<StandardErrorRegress>());
}

}  // namespace quillon
