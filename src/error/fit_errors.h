// The standard errors of a fitted model by any method, through one call:
// the information is estimated from the score outer product or from the
// curvature of the likelihood, and the covariance of the parameters is its
// inverse or a sandwich around it. Every entry from R reaches the
// calculators through CalcErrors.
#ifndef QUILLON_ERROR_FIT_ERRORS_H_
#define QUILLON_ERROR_FIT_ERRORS_H_

#include <cstddef>

#include "error/design_covariance.h"
#include "error/observed_information.h"
#include "model/fit_inputs.h"

namespace quillon {

// How the covariance of the parameters is made (w_i the observation
// weights, 1 without; s_i the score of observation i; A the observed
// information, minus the Hessian of sum_i w_i log L_i).
enum class ErrorMethod {
  // (sum_i w_i s_i s_i^T)^+, by the StandardError calculators.
  kScore,
  // A^+, by ObservedInformation.
  kObserved,
  // A^+ (sum_i w_i s_i s_i^T) A^+.
  kSandwich,
  // A^+ B A^+, B the design-based covariance of the weighted score total
  // over the sampling units (DesignCovariance).
  kDesign,
};

struct ErrorOptions {
  ErrorMethod method = ErrorMethod::kObserved;
  // Evaluate at the smoothed probabilities (one pseudo-observation per
  // outcome of every class, see Smoother).
  bool use_smooth = false;
};

// The number of free parameters, the side of `information` and
// `covariance`.
std::size_t ErrorParameterCount(const CategoryMajorData& data);
// The side of `estimate_covariance`: the priors, the probabilities and the
// prior parameters.
std::size_t EstimateCount(const CategoryMajorData& data);

// Writes `results` for `data` (responses category-major, optional weights)
// at `estimates` (the posterior is read by kScore alone; the others
// recompute it). kScore writes neither `information` nor `covariance` and
// leaves the prior parameters' covariance at zero without covariates; the
// others write `information` (which must be sized) and `covariance` (which
// may be empty). `design` is read by
// kDesign alone. Nothing is checked: the host keeps every size and code in
// range.
void CalcErrors(const CategoryMajorData& data, const FitEstimates& estimates,
                const ErrorOptions& options, const SamplingDesign& design,
                const InformationResults& results);

}  // namespace quillon

#endif  // QUILLON_ERROR_FIT_ERRORS_H_
