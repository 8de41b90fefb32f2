// Standard errors of the latent class regression model, in which the class
// prior of every observation is a softmax of its covariates.
#ifndef QUILLON_ERROR_STANDARD_ERROR_REGRESS_H_
#define QUILLON_ERROR_STANDARD_ERROR_REGRESS_H_

#include <cstddef>
#include <memory>

#include "arma.h"
#include "error/standard_error.h"

namespace quillon {

// The free prior parameters are the regression coefficients beta(k, f),
// index (k - 1) n_feature + f; prior_error refers to the mean prior over
// observations (the weighted mean, with weights), and regress_coeff_error
// receives the coefficients' covariance matrix. The outcome parts are those
// of StandardError.
class StandardErrorRegress : public StandardError {
 public:
  StandardErrorRegress(const CategoryMajorData& data,
                       const FitEstimates& estimates, ErrorResults outputs);
  StandardErrorRegress(Span<const double> features, Span<const int> responses,
                       Span<const double> probs, Span<const double> prior,
                       Span<const double> posterior, std::size_t n_data,
                       std::size_t n_feature, NOutcomes n_outcomes,
                       std::size_t n_cluster, Span<double> prior_error,
                       Span<double> probs_error,
                       Span<double> regress_coeff_error);

  std::unique_ptr<ErrorSolver> InitErrorSolver() override;
  void CalcScorePrior(arma::subview<double>& block) const override;
  void CalcJacobianPrior(arma::subview<double>& block) const override;

 protected:
  arma::Mat<double> features;
  Span<double> regress_coeff_error;
};

}  // namespace quillon

#endif  // QUILLON_ERROR_STANDARD_ERROR_REGRESS_H_
