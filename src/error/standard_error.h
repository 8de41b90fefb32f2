// Standard errors of a fitted latent class model without covariates: the
// score and the Jacobian of the log-ratio parameterisation, handed to an
// error solver. The base of every standard error calculator.
#ifndef QUILLON_ERROR_STANDARD_ERROR_H_
#define QUILLON_ERROR_STANDARD_ERROR_H_

#include <cstddef>
#include <memory>

#include "arma.h"
#include "error/error_solver.h"
#include "error/smoother.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// The free parameters are log-ratios against the first class and, in every
// class and category, against the first outcome. The score has one row per
// observation and one column per free parameter (the prior block first, then
// the outcomes class by class, category by category, outcome 1 onwards); the
// Jacobian has one row per free parameter and one column per natural
// parameter (the n_cluster priors, then probs in its own layout).
//
// A subclass may override `InitErrorSolver` (which solver writes the
// outputs), `CalcScorePrior` (must fill the n_data x n_prior_parameter block)
// and `CalcJacobianPrior` (must fill the n_prior_parameter x n_cluster
// block); the outcome parts and `Calc` are shared. A subclass that smooths
// sets `smoother` in its constructor.
//
// Nothing is checked here: the views must hold the sizes the dimensions
// imply. responses is category-major (n_data x n_category), codes below 1
// are missing. The caller's arrays are only read.
// Where a calculator writes the standard errors: views of the caller's
// memory, of the sizes the solvers state.
// The data of the calculators' one-by-one constructors: `responses`
// category-major, `features` read only when n_feature is not 1, every
// observation weighing 1.
inline CategoryMajorData OneByOneData(Span<const double> features,
                                      Span<const int> responses,
                                      NOutcomes n_outcomes, std::size_t n_data,
                                      std::size_t n_feature,
                                      std::size_t n_cluster) {
  return CategoryMajorData::Categorical(responses, n_outcomes, n_data,
                                        n_cluster)
      .with_features(features, n_feature);
}

struct ErrorResults {
  Span<double> prior_error;
  Span<double> probs_error;
  Span<double> regress_coeff_error;  // regression only
  // Optional (empty for none): the square of EstimateCovariance, its side
  // n_cluster (sum(n_outcomes) + 1) + n_feature (n_cluster - 1).
  Span<double> estimate_covariance = {};
};

class StandardError {
 public:
  // data.responses category-major. With data.weights the information is
  // sum_i w_i s_i s_i^T, that of the data with observation i repeated w_i
  // times, and the smoother and the regression's mean prior weigh alike.
  StandardError(const CategoryMajorData& data, const FitEstimates& estimates,
                ErrorResults outputs);
  // The same inputs one by one, with and without covariates.
  StandardError(Span<const double> features, Span<const int> responses,
                Span<const double> probs, Span<const double> prior,
                Span<const double> posterior, std::size_t n_data,
                std::size_t n_feature, NOutcomes n_outcomes,
                std::size_t n_cluster, Span<double> prior_error,
                Span<double> probs_error, Span<double> regress_coeff_error);
  StandardError(Span<const int> responses, Span<const double> probs,
                Span<const double> prior, Span<const double> posterior,
                std::size_t n_data, NOutcomes n_outcomes, std::size_t n_cluster,
                Span<double> prior_error, Span<double> probs_error);
  virtual ~StandardError() = default;

  // Smooths (if asked to), forms score and Jacobian and lets the solver
  // write prior_error, probs_error, for regression regress_coeff_error and,
  // if asked for, estimate_covariance.
  void Calc();

  virtual std::unique_ptr<ErrorSolver> InitErrorSolver();

  void CalcScore(arma::Mat<double>& score) const;
  void CalcJacobian(arma::Mat<double>& jacobian) const;
  virtual void CalcScorePrior(arma::subview<double>& block) const;
  virtual void CalcJacobianPrior(arma::subview<double>& block) const;
  void CalcScoreProbs(arma::subview<double>& block) const;
  void CalcJacobianProbs(arma::subview<double>& block) const;
  // One score column: ([y = outcome + 1] - prob) posterior, 0 where the
  // response is missing.
  void CalcScoreProbsCol(std::size_t outcome, double prob,
                         Span<const int> response_column,
                         Span<const double> posterior_column,
                         Span<double> score_column) const;
  // The (L - 1) x L derivatives of a softmax of L probabilities with respect
  // to its L - 1 log-ratios; nothing for L below 2.
  void CalcJacobianBlock(Span<const double> prob_vector,
                         arma::subview<double> block) const;

  // Points probs, prior and posterior at the smoother's copies after
  // smoothing; nothing without a smoother.
  void SmoothProbs();

  std::size_t get_n_parameter() const { return n_parameter; }
  std::size_t get_jacobian_width() const { return jacobian_width; }

 protected:
  // For the smoothing calculators' constructors: a smoother over copies of
  // this calculator's probs, prior and posterior.
  void InitSmoother();

  std::size_t n_prior_parameter() const { return n_feature * (n_cluster - 1); }

  arma::Mat<int> responses;
  Span<const double> probs;
  std::unique_ptr<arma::Mat<double>> prior;
  std::unique_ptr<arma::Mat<double>> posterior;
  std::size_t n_data;
  std::size_t n_feature;
  NOutcomes n_outcomes;
  std::size_t n_cluster;
  Span<double> prior_error;
  Span<double> probs_error;
  Span<double> estimate_covariance;
  std::size_t n_parameter;
  std::size_t jacobian_width;
  // n_data positive weights, or empty for all 1.
  Span<const double> weights;
  std::unique_ptr<Smoother> smoother;
};

}  // namespace quillon

#endif  // QUILLON_ERROR_STANDARD_ERROR_H_
