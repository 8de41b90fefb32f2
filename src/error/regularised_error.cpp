// The smoothing calculators: their constructors add the smoother that
// StandardError::Calc applies first.
#include "error/regularised_error.h"

namespace quillon {

// Builds the plain calculator first and only then adds the smoother: InitSmoother reads the probs,
// prior, posterior and weights members, so those must already be set from `data` and `estimates`.
RegularisedError::RegularisedError(const CategoryMajorData& data,
                                   const FitEstimates& estimates,
                                   ErrorResults outputs)
    : StandardError(data, estimates, outputs) {
  // From here on, StandardError::Calc smooths before it forms the score and Jacobian; without this
  // call the errors would be the unsmoothed ones.
  InitSmoother();
}

// Bundles the separate arrays into the data, estimates and results structures and hands them to
// the main constructor, so the smoother is set up there as well.
RegularisedError::RegularisedError(
    Span<const double> features, Span<const int> responses,
    Span<const double> probs, Span<const double> prior,
    Span<const double> posterior, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, Span<double> prior_error,
    Span<double> probs_error, Span<double> regress_coeff_error)
    : RegularisedError(
          OneByOneData(features, responses, n_outcomes, n_data, n_feature,
                       n_cluster),
          FitEstimates{probs, prior, posterior},
          ErrorResults{prior_error, probs_error, regress_coeff_error}) {}

// The model without covariates: no features, a single feature column standing for the intercept,
// and no regression-coefficient output.
RegularisedError::RegularisedError(
    Span<const int> responses, Span<const double> probs,
    Span<const double> prior, Span<const double> posterior, std::size_t n_data,
    NOutcomes n_outcomes, std::size_t n_cluster, Span<double> prior_error,
    Span<double> probs_error)
    : RegularisedError(Span<const double>(), responses, probs, prior, posterior,
                       n_data, 1, n_outcomes, n_cluster, prior_error,
                       probs_error, Span<double>()) {}

// Same order as RegularisedError: the regression calculator's members are filled first, then the
// smoother copies them.
RegularisedErrorRegress::RegularisedErrorRegress(const CategoryMajorData& data,
                                                 const FitEstimates& estimates,
                                                 ErrorResults outputs)
    : StandardErrorRegress(data, estimates, outputs) {
  InitSmoother();
}

// Separate-array form for the regression model; it delegates, so it gets the smoother from the
// main constructor.
RegularisedErrorRegress::RegularisedErrorRegress(
    Span<const double> features, Span<const int> responses,
    Span<const double> probs, Span<const double> prior,
    Span<const double> posterior, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, Span<double> prior_error,
    Span<double> probs_error, Span<double> regress_coeff_error)
    : RegularisedErrorRegress(
          OneByOneData(features, responses, n_outcomes, n_data, n_feature,
                       n_cluster),
          FitEstimates{probs, prior, posterior},
          ErrorResults{prior_error, probs_error, regress_coeff_error}) {}

}  // namespace quillon
