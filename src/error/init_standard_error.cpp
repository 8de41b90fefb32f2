// The factory of standard error calculators.
#include "error/init_standard_error.h"

#include "error/regularised_error.h"
#include "error/standard_error_regress.h"
#include "model/kind.h"

namespace quillon {

namespace {

// One argument list for all four kinds; `kind` only carries the type.
std::unique_ptr<StandardError> MakeStandardError(bool is_regress,
                                                 bool use_smooth,
                                                 const CategoryMajorData& data,
                                                 const FitEstimates& estimates,
                                                 ErrorResults outputs) {
  auto make = [&](auto kind) -> std::unique_ptr<StandardError> {
    using Calculator = typename decltype(kind)::type;
    return std::make_unique<Calculator>(data, estimates, outputs);
  };
  if (!is_regress) {
    return use_smooth ? make(Kind<RegularisedError>())
                      : make(Kind<StandardError>());
  }
  return use_smooth ? make(Kind<RegularisedErrorRegress>())
                    : make(Kind<StandardErrorRegress>());
}

}  // namespace

std::unique_ptr<StandardError> InitStandardError(const CategoryMajorData& data,
                                                 const FitEstimates& estimates,
                                                 ErrorResults outputs,
                                                 bool use_smooth) {
  return MakeStandardError(data.n_feature != 1, use_smooth, data, estimates,
                           outputs);
}

std::unique_ptr<StandardError> InitStandardError(
    std::size_t n_feature, bool use_smooth, Span<const double> features,
    Span<const int> responses, Span<const double> probs,
    Span<const double> prior, Span<const double> posterior, std::size_t n_data,
    std::size_t n_feature_model, NOutcomes n_outcomes, std::size_t n_cluster,
    Span<double> prior_error, Span<double> probs_error,
    Span<double> regress_coeff_error) {
  return MakeStandardError(
      n_feature != 1, use_smooth,
      OneByOneData(features, responses, n_outcomes, n_data, n_feature_model,
                   n_cluster),
      FitEstimates{probs, prior, posterior},
      ErrorResults{prior_error, probs_error, regress_coeff_error});
}

}  // namespace quillon
