#include "error/fit_errors.h"

#include <memory>

#include "error/init_standard_error.h"

namespace quillon {

std::size_t ErrorParameterCount(const CategoryMajorData& data) {
  return data.n_feature * (data.n_cluster - 1) +
         data.n_cluster * (data.n_outcomes.sum() - data.n_outcomes.size());
}

std::size_t EstimateCount(const CategoryMajorData& data) {
  return data.n_cluster * (data.n_outcomes.sum() + 1) +
         data.n_feature * (data.n_cluster - 1);
}

void CalcErrors(const CategoryMajorData& data, const FitEstimates& estimates,
                const ErrorOptions& options, const SamplingDesign& design,
                const InformationResults& results) {
  if (options.method == ErrorMethod::kScore) {
    InitStandardError(data, estimates,
                      ErrorResults{results.prior_error, results.probs_error,
                                   results.regress_coeff_error,
                                   results.estimate_covariance},
                      options.use_smooth)
        ->Calc();
    return;
  }
  ObservedInformation calculator(data, estimates.probs, estimates.prior);
  if (options.use_smooth) {
    calculator.Smooth();
  }
  arma::Mat<double> middle;
  switch (options.method) {
    case ErrorMethod::kSandwich:
      middle = calculator.CalcScoreOuterProduct();
      break;
    case ErrorMethod::kDesign:
      middle = calculator.CalcDesignCovariance(design);
      break;
    case ErrorMethod::kScore:
    case ErrorMethod::kObserved:
      break;
  }
  calculator.Calc(options.method == ErrorMethod::kObserved ? nullptr : &middle,
                  results);
}

}  // namespace quillon
