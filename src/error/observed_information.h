// The observed information of a latent class model, with or without
// covariates: the negated Hessian of the observed-data log-likelihood in the
// log-ratio parameters of StandardError, worked out analytically, and the
// standard errors it gives directly or as the middle of a sandwich.
//
// The score outer product that StandardError inverts estimates the same
// information, but from n rank-one terms of noisy scores; with many
// parameters or poorly separated classes it can be nearly singular while the
// likelihood itself is well curved, and its errors are then absurdly large.
// The curvature of the likelihood has no such trouble.
#ifndef QUILLON_ERROR_OBSERVED_INFORMATION_H_
#define QUILLON_ERROR_OBSERVED_INFORMATION_H_

#include <cstddef>
#include <vector>

#include "arma.h"
#include "error/design_covariance.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// The parameters are StandardError's (and StandardErrorRegress's), in its
// order: n_feature (n_cluster - 1) prior parameters (log-ratios of the class
// prior against class 1, or regression coefficients with index
// (k - 1) n_feature + f), then per class, per category, the log-ratios of
// outcomes 2 onwards against outcome 1.
//
// With w_ik the posterior of observation i and class k, and g_ik, h_ik the
// gradient and Hessian of log(prior_ik P(y_i | k)), observation i contributes
//   sum_k w_ik (g_ik g_ik^T + h_ik) - s_i s_i^T,  s_i = sum_k w_ik g_ik
// to the Hessian. g_ik is non-zero only in the prior block and in class k's
// outcome block; a missing response adds nothing to P(y_i | k) and so
// nothing to g_ik or h_ik. With weights w_i the log-likelihood is
// sum_i w_i log L_i, and observation i's contribution is multiplied by w_i:
// with whole-number weights, exactly the information of the data with
// observation i repeated w_i times.
//
// The posterior is recomputed from probs and prior, so the Hessian is exact
// at any parameter value, not only at a maximum, and after smoothing it is
// the Hessian at the smoothed probabilities.
//
// Nothing is checked here: the views must hold the sizes the dimensions
// imply (responses category-major, n_data x n_category, codes below 1
// missing; prior n_data x n_cluster; features n_data x n_feature, read only
// when n_feature is not 1). The caller's arrays are only read.
// Where Calc writes: views of the caller's memory. `covariance` (the
// n_parameter square covariance of the parameters) and
// `estimate_covariance` (that of the estimates, EstimateCovariance) may be
// empty, and are then not written.
struct InformationResults {
  Span<double> prior_error;
  Span<double> probs_error;
  Span<double> regress_coeff_error;
  Span<double> information;
  Span<double> covariance;
  Span<double> estimate_covariance = {};
};

class ObservedInformation {
 public:
  // `data` with category-major responses and, optionally, n_data positive
  // weights. The responses, prior, features and weights are viewed, not
  // copied: the caller keeps them alive as long as the calculator.
  ObservedInformation(const CategoryMajorData& data, Span<const double> probs,
                      Span<const double> prior);

  // Moves the outcome probabilities to those of the regularised calculators
  // (one pseudo-observation per outcome of every class, see Smoother); the
  // posterior is recomputed there.
  void Smooth();

  // n_data x n_parameter: the per-observation gradients s_i, the same
  // columns as StandardError::CalcScore; not multiplied by the weights.
  // Holds a row per observation: for small data and checks only, the
  // matrices below never form it.
  arma::Mat<double> CalcScore() const;
  // n_parameter x n_parameter: minus the Hessian of the (weighted)
  // log-likelihood.
  arma::Mat<double> CalcInformation() const;
  // The middles of the sandwiches: sum_i w_i s_i s_i^T, and the
  // design-based covariance of the weighted score total sum_i w_i s_i
  // (DesignCovariance).
  arma::Mat<double> CalcScoreOuterProduct() const;
  arma::Mat<double> CalcDesignCovariance(const SamplingDesign& design) const;
  // n_parameter x (n_cluster (sum(n_outcomes) + 1)): StandardError's
  // Jacobian (StandardErrorRegress's with covariates) at these
  // probabilities.
  arma::Mat<double> CalcJacobian() const;

  // Writes delta-method errors of the n_cluster priors (for the regression
  // model, of the mean prior over observations) and of the n_cluster
  // sum(n_outcomes) probabilities, the covariance of the prior parameters
  // (n_feature (n_cluster - 1) square) and the information matrix. The
  // covariance of the parameters is information^+ or, with use_sandwich,
  // information^+ (score^T score) information^+; the pseudo-inverse drops
  // eigenvalues below n_parameter epsilon times the largest, negative ones
  // included (the caller sees them in the information matrix it receives).
  void Calc(bool use_sandwich, Span<double> prior_error,
            Span<double> probs_error, Span<double> regress_coeff_error,
            Span<double> information);
  // The same with the covariance of the parameters information^+ middle
  // information^+, or information^+ alone when `middle` is null; with
  // CalcDesignCovariance's middle, the design-based (linearisation) errors
  // of a sample drawn with the weights' inverse probabilities.
  void Calc(const arma::Mat<double>* middle, const InformationResults& results);

  std::size_t get_n_parameter() const { return n_parameter; }
  std::size_t get_n_data() const { return n_data; }
  // n_data x n_cluster, made on request (the calculator keeps none).
  arma::Mat<double> get_posterior() const;

 private:
  std::size_t n_prior_parameter() const { return n_feature * (n_cluster - 1); }
  std::size_t n_class_parameter() const {
    return n_outcomes.sum() - n_outcomes.size();
  }
  // Column of the first outcome parameter of class k.
  std::size_t ClassOffset(std::size_t k) const {
    return n_prior_parameter() + k * n_class_parameter();
  }
  double Weight(std::size_t i) const {
    return weights.empty() ? 1.0 : weights[i];
  }
  double Feature(std::size_t i, std::size_t f) const {
    return n_feature == 1 ? 1.0 : features[f * n_data + i];
  }
  // The posterior of observation i into `row` (n_cluster values).
  void PosteriorRow(std::size_t i, double* row) const;
  // The score s_i of observation i into `row` (n_parameter values), from
  // its posterior.
  void ScoreRow(std::size_t i, const double* posterior_row, double* row) const;
  // One pass over the observations that sums what both matrices are made
  // of, by class pair and item pair (see the .cpp), and assembles them;
  // kept until the probabilities change.
  void CalcSums() const;

  Span<const double> features;
  Span<const int> responses;
  std::vector<double> probs;
  Span<const double> prior;
  // n_data weights, or empty for all 1.
  Span<const double> weights;
  std::size_t n_data;
  std::size_t n_feature;
  NOutcomes n_outcomes;
  std::size_t n_cluster;
  std::size_t n_parameter;
  // Start of every category's probabilities within a class's block.
  std::vector<std::size_t> category_offset;
  // Start of every category's outcome parameters within a class's block.
  std::vector<std::size_t> parameter_offset;
  mutable bool has_sums = false;
  mutable arma::Mat<double> information;
  mutable arma::Mat<double> outer_product;
};

}  // namespace quillon

#endif  // QUILLON_ERROR_OBSERVED_INFORMATION_H_
