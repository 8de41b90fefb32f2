// The choice of standard error calculator for a model kind.
#ifndef QUILLON_ERROR_INIT_STANDARD_ERROR_H_
#define QUILLON_ERROR_INIT_STANDARD_ERROR_H_

#include <cstddef>
#include <memory>

#include "error/standard_error.h"

namespace quillon {

// n_feature == 1: the model without covariates, otherwise the regression
// model; use_smooth picks the smoothing form. The remaining arguments are
// the calculators' own, forwarded unchanged.
// The calculator for `data`: with covariates (data.n_feature above 1) the
// regression one, with `use_smooth` the smoothing one.
std::unique_ptr<StandardError> InitStandardError(const CategoryMajorData& data,
                                                 const FitEstimates& estimates,
                                                 ErrorResults outputs,
                                                 bool use_smooth);
// The same inputs one by one; `n_feature` chooses the kind and
// `n_feature_model` is the covariate count the calculator reads.
std::unique_ptr<StandardError> InitStandardError(
    std::size_t n_feature, bool use_smooth, Span<const double> features,
    Span<const int> responses, Span<const double> probs,
    Span<const double> prior, Span<const double> posterior, std::size_t n_data,
    std::size_t n_feature_model, NOutcomes n_outcomes, std::size_t n_cluster,
    Span<double> prior_error, Span<double> probs_error,
    Span<double> regress_coeff_error);

}  // namespace quillon

#endif  // QUILLON_ERROR_INIT_STANDARD_ERROR_H_
