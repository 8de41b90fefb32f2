// Standard errors at smoothed outcome probabilities, for fits whose
// probabilities reach 0 or 1, where the log-ratio parameters do not exist.
#ifndef QUILLON_ERROR_REGULARISED_ERROR_H_
#define QUILLON_ERROR_REGULARISED_ERROR_H_

#include <cstddef>

#include "error/standard_error.h"
#include "error/standard_error_regress.h"

namespace quillon {

// StandardError with a smoother; nothing else differs.
class RegularisedError : public StandardError {
 public:
  // Takes the same inputs as StandardError's matching constructor; smoothing only happens later,
  // inside Calc, so the arrays given here are used as they are until then.
  RegularisedError(const CategoryMajorData& data, const FitEstimates& estimates,
                   ErrorResults outputs);
  // Separate arrays for the features, responses and estimates; n_feature sets the number of prior
  // parameters as n_feature (n_cluster - 1).
  RegularisedError(Span<const double> features, Span<const int> responses,
                   Span<const double> probs, Span<const double> prior,
                   Span<const double> posterior, std::size_t n_data,
                   std::size_t n_feature, NOutcomes n_outcomes,
                   std::size_t n_cluster, Span<double> prior_error,
                   Span<double> probs_error, Span<double> regress_coeff_error);
  // No features: n_feature is taken as 1, so there are n_cluster - 1 prior log-ratios and no
  // regression-coefficient errors.
  RegularisedError(Span<const int> responses, Span<const double> probs,
                   Span<const double> prior, Span<const double> posterior,
                   std::size_t n_data, NOutcomes n_outcomes,
                   std::size_t n_cluster, Span<double> prior_error,
                   Span<double> probs_error);
};

// StandardErrorRegress with a smoother; nothing else differs.
class RegularisedErrorRegress : public StandardErrorRegress {
 public:
  // Regression counterpart: the priors vary by observation, and only the outcome probabilities are
  // smoothed.
  RegularisedErrorRegress(const CategoryMajorData& data,
                          const FitEstimates& estimates, ErrorResults outputs);
  // Separate-array form of the regression constructor; it also writes `regress_coeff_error`.
  RegularisedErrorRegress(Span<const double> features,
                          Span<const int> responses, Span<const double> probs,
                          Span<const double> prior,
                          Span<const double> posterior, std::size_t n_data,
                          std::size_t n_feature, NOutcomes n_outcomes,
                          std::size_t n_cluster, Span<double> prior_error,
                          Span<double> probs_error,
                          Span<double> regress_coeff_error);
};

}  // namespace quillon

#endif  // QUILLON_ERROR_REGULARISED_ERROR_H_
