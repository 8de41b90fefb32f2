// Score and Jacobian of the regression coefficients.
#include "error/standard_error_regress.h"

#include "model/matrix_view.h"
#include "model/multinomial_logit.h"

namespace quillon {

StandardErrorRegress::StandardErrorRegress(const CategoryMajorData& data,
                                           const FitEstimates& estimates,
                                           ErrorResults outputs)
    : StandardError(data, estimates, outputs),
      features(ConstMatrixView(data.features, data.n_data, data.n_feature)),
      regress_coeff_error(outputs.regress_coeff_error) {}

StandardErrorRegress::StandardErrorRegress(
    Span<const double> features, Span<const int> responses,
    Span<const double> probs, Span<const double> prior,
    Span<const double> posterior, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, Span<double> prior_error,
    Span<double> probs_error, Span<double> regress_coeff_error)
    : StandardErrorRegress(
          OneByOneData(features, responses, n_outcomes, n_data, n_feature,
                       n_cluster),
          FitEstimates{probs, prior, posterior},
          ErrorResults{prior_error, probs_error, regress_coeff_error}) {}

std::unique_ptr<ErrorSolver> StandardErrorRegress::InitErrorSolver() {
  return std::make_unique<InfoEigenRegressSolver>(
      n_data, n_feature, n_outcomes.sum(), n_cluster, n_parameter,
      jacobian_width, prior_error, probs_error, regress_coeff_error);
}

void StandardErrorRegress::CalcScorePrior(arma::subview<double>& block) const {
  const auto width = static_cast<arma::uword>(n_feature);
  for (arma::uword k = 1; k < n_cluster; ++k) {
    const arma::Col<double> residual = posterior->col(k) - prior->col(k);
    arma::Mat<double> columns = features;
    columns.each_col() %= residual;
    block.cols((k - 1) * width, k * width - 1) = columns;
  }
}

void StandardErrorRegress::CalcJacobianPrior(
    arma::subview<double>& block) const {
  if (n_cluster < 2) {
    return;
  }
  // The derivative of the mean prior over observations (weighted with the
  // weights), so that prior_error describes the class sizes of the sample
  // (or the population it stands for) as a whole.
  const arma::Mat<double>& prior_matrix = *prior;
  double total_weight = static_cast<double>(n_data);
  if (!weights.empty()) {
    total_weight = 0.0;
    for (const double weight : weights) {
      total_weight += weight;
    }
  }
  for (arma::uword i = 0; i < n_cluster; ++i) {
    for (arma::uword k = 1; k < n_cluster; ++k) {
      for (arma::uword f = 0; f < n_feature; ++f) {
        double& entry = block(LogitIndex(k, f, n_feature), i);
        for (arma::uword n = 0; n < n_data; ++n) {
          const double weight = weights.empty() ? 1.0 : weights[n];
          entry += weight * features(n, f) *
                   ExpandedLogitCurvature(prior_matrix(n, k),
                                          prior_matrix(n, i), i == k);
        }
        entry /= total_weight;
      }
    }
  }
}

}  // namespace quillon
