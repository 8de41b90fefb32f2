// Score and Jacobian of the model without covariates, and the calculation
// that every standard error calculator shares.
#include "error/standard_error.h"

#include "model/matrix_view.h"

#include <vector>

namespace quillon {

// Views the responses as an n_data x n_category matrix, one column per category. Prior and
// posterior sit behind pointers so that SmoothProbs can replace them. Example: 3 classes, 1
// feature, and categories with 2 and 3 outcomes give n_parameter = 2 + 3 (5 - 2) = 11 and
// jacobian_width = 3 (5 + 1) = 18.
StandardError::StandardError(const CategoryMajorData& data,
                             const FitEstimates& estimates,
                             ErrorResults outputs)
    : responses(
          ConstMatrixView(data.responses, data.n_data, data.n_outcomes.size())),
      probs(estimates.probs),
      prior(std::make_unique<arma::Mat<double>>(
          ConstMatrixView(estimates.prior, data.n_data, data.n_cluster))),
      posterior(std::make_unique<arma::Mat<double>>(
          ConstMatrixView(estimates.posterior, data.n_data, data.n_cluster))),
      n_data(data.n_data),
      n_feature(data.n_feature),
      n_outcomes(data.n_outcomes),
      n_cluster(data.n_cluster),
      prior_error(outputs.prior_error),
      probs_error(outputs.probs_error),
      estimate_covariance(outputs.estimate_covariance),
      n_parameter(n_feature * (n_cluster - 1) +
                  n_cluster * (n_outcomes.sum() - n_outcomes.size())),
      jacobian_width(n_cluster * (n_outcomes.sum() + 1)),
      weights(data.weights) {}

StandardError::StandardError(Span<const double> features,
                             Span<const int> responses,
                             Span<const double> probs, Span<const double> prior,
                             Span<const double> posterior, std::size_t n_data,
                             std::size_t n_feature, NOutcomes n_outcomes,
                             std::size_t n_cluster, Span<double> prior_error,
                             Span<double> probs_error,
                             Span<double> regress_coeff_error)
    : StandardError(
          OneByOneData(features, responses, n_outcomes, n_data, n_feature,
                       n_cluster),
          FitEstimates{probs, prior, posterior},
          ErrorResults{prior_error, probs_error, regress_coeff_error}) {}

// No covariates: empty features, n_feature 1, and no regression output.
StandardError::StandardError(Span<const int> responses,
                             Span<const double> probs, Span<const double> prior,
                             Span<const double> posterior, std::size_t n_data,
                             NOutcomes n_outcomes, std::size_t n_cluster,
                             Span<double> prior_error, Span<double> probs_error)
    : StandardError(Span<const double>(), responses, probs, prior, posterior,
                    n_data, 1, n_outcomes, n_cluster, prior_error, probs_error,
                    Span<double>()) {}

void StandardError::Calc() {
  // Runs first, so the score and the Jacobian below are both taken at the same (smoothed)
  // probabilities.
  SmoothProbs();
  arma::Mat<double> score(static_cast<arma::uword>(n_data),
                          static_cast<arma::uword>(n_parameter),
                          arma::fill::zeros);
  CalcScore(score);
  if (!weights.empty()) {
    // Rows scaled by sqrt(w_i) make score^T score = sum_i w_i s_i s_i^T, so
    // every solver works on the weighted information unchanged.
    score.each_col() %=
        arma::sqrt(ConstColumnView(weights.data(), weights.size()));
  }
  arma::Mat<double> jacobian(static_cast<arma::uword>(n_parameter),
                             static_cast<arma::uword>(jacobian_width),
                             arma::fill::zeros);
  CalcJacobian(jacobian);
  // The solver comes from InitErrorSolver, and it receives the already weighted score together
  // with the Jacobian.
  std::unique_ptr<ErrorSolver> solver = InitErrorSolver();
  solver->set_estimate_covariance(estimate_covariance);
  solver->Solve(score, jacobian);
}

std::unique_ptr<ErrorSolver> StandardError::InitErrorSolver() {
  // Gets the sizes and the prior and probs outputs; regress_coeff_error is not passed to this
  // solver.
  return std::make_unique<ScoreSvdSolver>(n_data, n_outcomes.sum(), n_cluster,
                                          n_parameter, jacobian_width,
                                          prior_error, probs_error);
}

// The column ranges below are formed with unsigned arithmetic: an empty
// prior block (one class) or an empty outcome block (every category with one
// outcome) becomes a range Armadillo refuses, before any solver runs.
void StandardError::CalcScore(arma::Mat<double>& score) const {
  // Columns 0 .. n_prior - 1 hold the prior parameters and every later column holds an outcome
  // parameter, matching ClassOffset's layout.
  const std::size_t n_prior = n_prior_parameter();
  arma::subview<double> prior_block =
      score.cols(0, static_cast<arma::uword>(n_prior - 1));
  CalcScorePrior(prior_block);
  arma::subview<double> probs_block =
      score.cols(static_cast<arma::uword>(n_prior), score.n_cols - 1);
  CalcScoreProbs(probs_block);
}

void StandardError::CalcJacobian(arma::Mat<double>& jacobian) const {
  const std::size_t n_prior = n_prior_parameter();
  arma::subview<double> prior_block =
      jacobian.submat(0, 0, static_cast<arma::uword>(n_prior - 1),
                      static_cast<arma::uword>(n_cluster - 1));
  CalcJacobianPrior(prior_block);
  arma::subview<double> probs_block = jacobian.submat(
      static_cast<arma::uword>(n_prior), static_cast<arma::uword>(n_cluster),
      jacobian.n_rows - 1, jacobian.n_cols - 1);
  CalcJacobianProbs(probs_block);
}

void StandardError::CalcScorePrior(arma::subview<double>& block) const {
  // The score of class k's prior log-ratio against class 1 is posterior minus prior, for k = 2 ..
  // n_cluster. Example: posterior (0.7, 0.2, 0.1) and prior (0.5, 0.3, 0.2) give (-0.1, -0.1).
  block = posterior->cols(1, static_cast<arma::uword>(n_cluster - 1)) -
          prior->cols(1, static_cast<arma::uword>(n_cluster - 1));
}

void StandardError::CalcJacobianPrior(arma::subview<double>& block) const {
  // Without covariates every observation shares one prior.
  const arma::Row<double> first_row = prior->row(0);
  CalcJacobianBlock(VectorToConstSpan(first_row), block);
}

void StandardError::CalcScoreProbs(arma::subview<double>& block) const {
  const std::size_t n_category = n_outcomes.size();
  std::size_t c = 0;
  // `prob` walks probs in the same class-then-category order that `c` walks the score columns, so
  // the two stay aligned only if every outcome, reference ones included, is stepped over.
  const double* prob = probs.data();
  for (std::size_t k = 0; k < n_cluster; ++k) {
    const Span<const double> posterior_column(
        posterior->colptr(static_cast<arma::uword>(k)), n_data);
    for (std::size_t j = 0; j < n_category; ++j) {
      const Span<const int> response_column(
          responses.colptr(static_cast<arma::uword>(j)), n_data);
      ++prob;  // outcome 0 is the reference and has no parameter
      for (std::size_t m = 1; m < n_outcomes[j]; ++m) {
        CalcScoreProbsCol(
            m, *prob++, response_column, posterior_column,
            Span<double>(block.colptr(static_cast<arma::uword>(c++)), n_data));
      }
    }
  }
}

void StandardError::CalcScoreProbsCol(std::size_t outcome, double prob,
                                      Span<const int> response_column,
                                      Span<const double> posterior_column,
                                      Span<double> score_column) const {
  for (std::size_t n = 0; n < n_data; ++n) {
    const int response = response_column[n];
    if (response > 0) {
      // Responses are coded from 1 and `outcome` from 0: a response of 2 matches outcome 1. The
      // score is (indicator - p) times the posterior, so a class the observation hardly belongs to
      // contributes little.
      const double indicator =
          static_cast<std::size_t>(response - 1) == outcome ? 1.0 : 0.0;
      score_column[n] = (indicator - prob) * posterior_column[n];
    } else {
      score_column[n] = 0.0;
    }
  }
}

void StandardError::CalcJacobianProbs(arma::subview<double>& block) const {
  // `r` steps n_outcome - 1 rows (parameters) per category and `c` steps n_outcome columns
  // (probabilities), giving each category its own diagonal block.
  std::size_t r = 0;
  std::size_t c = 0;
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t n_outcome : n_outcomes) {
      // A one-outcome category asks for rows r .. r - 1, which Armadillo
      // refuses.
      CalcJacobianBlock(
          probs.subspan(c, n_outcome),
          block.submat(static_cast<arma::uword>(r), static_cast<arma::uword>(c),
                       static_cast<arma::uword>(r + n_outcome - 2),
                       static_cast<arma::uword>(c + n_outcome - 1)));
      c += n_outcome;
      r += n_outcome - 1;
    }
  }
}

void StandardError::CalcJacobianBlock(Span<const double> prob_vector,
                                      arma::subview<double> block) const {
  // Entry (j - 1, i) is d p_i / d theta_j = p_i (delta_ij - p_j), with theta_j the log-ratio of
  // outcome j against outcome 0. Example: p = (0.2, 0.8) gives -0.16 and 0.16.
  const std::size_t length = prob_vector.size();
  if (length < 2) {
    // A single outcome has no log-ratio parameter and so no block to fill.
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t j = 1; j < length; ++j) {
      const double indicator = i == j ? 1.0 : 0.0;
      block(static_cast<arma::uword>(j - 1), static_cast<arma::uword>(i)) =
          prob_vector[i] * (indicator - prob_vector[j]);
    }
  }
}

void StandardError::InitSmoother() {
  // Passes the current probs, prior, posterior and weights; the smoother copies the first three
  // and changes only its probs copy.
  smoother = std::make_unique<Smoother>(probs, VectorToConstSpan(*prior),
                                        VectorToConstSpan(*posterior), n_data,
                                        n_outcomes, n_cluster, weights);
}

void StandardError::SmoothProbs() {
  // Calculators without a smoother keep the fitted probabilities as they are.
  if (!smoother) {
    return;
  }
  smoother->Smooth();
  // probs now views the smoother's copy, which stays valid as long as the smoother member exists.
  probs = smoother->get_probs();
  // Prior and posterior are reloaded from the smoother's copies, which Smooth leaves unchanged.
  prior = std::make_unique<arma::Mat<double>>(
      ConstMatrixView(smoother->get_prior(), n_data, n_cluster));
  posterior = std::make_unique<arma::Mat<double>>(
      ConstMatrixView(smoother->get_posterior(), n_data, n_cluster));
}

}  // namespace quillon
