// The multinomial logit of the class probabilities on covariates: the prior
// P(k | x_i), its scores and its information, for every estimator that fits
// or differentiates the class model (the regression fitter, the observed
// information, the third step, the legacy routine). Each keeps its own loop
// over people and classes and calls these pieces inside it.
//
// Class 0 is the reference: P(k | x_i) = exp(x_i' b_k) / sum_l exp(x_i' b_l)
// with b_0 = 0. The coefficients are laid out class by class, LogitIndex()
// giving the slot of (class k >= 1, feature j) in every vector and matrix.
// With person i's weight c_i and responses r_ik summing to c_i, the
// objective sum_i sum_k r_ik log P(k | x_i) has the score
// x_i (r_ik - c_i p_ik) and the information
// sum_i c_i x_i x_i' p_ik ([k = l] - p_il) in block (k, l), k, l >= 1.
//
// The scalar and column forms below compute the curvature as
// (c p_k) ([k = l] - p_l), factor first; LogitInformation() sums it as
// (c p_k) [k = l] - (c p_k) p_l, and ExpandedLogitCurvature() as
// p_k [k = l] - p_k p_l. They agree up to the last bit, and each caller
// keeps the form its results have always been computed in (the table in
// tests/cpp/test_multinomial_logit.cpp pins them).
#ifndef QUILLON_MODEL_MULTINOMIAL_LOGIT_H_
#define QUILLON_MODEL_MULTINOMIAL_LOGIT_H_

#include <cstddef>

#include "arma.h"

namespace quillon {

// The slot of the coefficient of feature j in class k >= 1.
constexpr std::size_t LogitIndex(std::size_t k, std::size_t j,
                                 std::size_t n_feature) {
  return (k - 1) * n_feature + j;
}

// d log P(k | x) / d(x' b_l) = [k = l] - p_l.
inline double LogitResidual(bool same, double p_l) {
  return (same ? 1.0 : 0.0) - p_l;
}

// d P(k | x) / d(x' b_l) = p_k ([k = l] - p_l): the weight of x x' in block
// (k, l) of one person's information.
inline double LogitCurvature(double p_k, double p_l, bool same) {
  return p_k * LogitResidual(same, p_l);
}

// The same summed out: p_k [k = l] - p_k p_l. Also d P(l | x) / d(x' b_k),
// the prior's own derivative, which is symmetric in k and l.
inline double ExpandedLogitCurvature(double p_k, double p_l, bool same) {
  return p_k * (same ? 1.0 : 0.0) - p_k * p_l;
}

// The same for a person of weight c: (c p_k) ([k = l] - p_l).
inline double WeightedLogitCurvature(double c, double p_k, double p_l,
                                     bool same) {
  return c * p_k * LogitResidual(same, p_l);
}

// The factor of x in the score of sum_k r_k log P(k | x) for class k:
// r_k - c p_k, with c the person's total sum_k r_k.
inline double LogitScoreWeight(double r_k, double c, double p_k) {
  return r_k - c * p_k;
}

// The column forms of the three above, one element per person, each element
// computed as the scalar form computes it. They take columns, their views
// (prior.col(k)) or expressions without copying them.
template <typename T>
arma::Col<double> LogitResidual(bool same, const arma::Base<double, T>& p_l) {
  return (same ? 1.0 : 0.0) - p_l.get_ref();
}
template <typename T1, typename T2>
arma::Col<double> LogitCurvature(const arma::Base<double, T1>& p_k,
                                 const arma::Base<double, T2>& p_l,
                                 bool same) {
  return p_k.get_ref() % ((same ? 1.0 : 0.0) - p_l.get_ref());
}
template <typename T1, typename T2, typename T3>
arma::Col<double> WeightedLogitCurvature(const arma::Base<double, T1>& c,
                                         const arma::Base<double, T2>& p_k,
                                         const arma::Base<double, T3>& p_l,
                                         bool same) {
  return c.get_ref() % p_k.get_ref() % ((same ? 1.0 : 0.0) - p_l.get_ref());
}

// log P(k | x_i), n x n_cluster, from features (n x n_feature) and coef
// (n_feature x (n_cluster - 1)), by the log-sum-exp of the linear
// predictors, so that no probability underflows to a log of -inf.
arma::Mat<double> LogLogitPrior(const arma::Mat<double>& features,
                                const arma::Mat<double>& coef);
// exp(LogLogitPrior()).
arma::Mat<double> LogitPrior(const arma::Mat<double>& features,
                             const arma::Mat<double>& coef);

// The prior from the linear predictors x_i' b_k of classes 1.. (n x
// (n_cluster - 1)), into `prior` (n x n_cluster) and `row_sum` (n), both
// already sized, so that an iterating fitter allocates nothing. Not shifted
// by the row maximum: a predictor that overflows gives inf / inf = NaN,
// which a fitter is to take as a failed start rather than hide.
void LogitPriorFromPredictor(const arma::Mat<double>& linear_predictor,
                             arma::Mat<double>& prior,
                             arma::Col<double>& row_sum);

// The score of every person, a row each (n x n_feature (n_cluster - 1)):
// x_i (r_ik - c_i p_ik) for classes k >= 1, with c_i the row sum of
// response.
arma::Mat<double> LogitScores(const arma::Mat<double>& features,
                              const arma::Mat<double>& response,
                              const arma::Mat<double>& prior);

// sum_i w_i x_i x_i': one block of the information, once w_i holds each
// person's (weighted) curvature.
arma::Mat<double> LogitInformationBlock(const arma::Mat<double>& features,
                                        const arma::Col<double>& weight);

// The information sum_i c_i x_i x_i' p_ik ([k = l] - p_il) over classes
// k, l >= 1, with total holding c_i: the negated Hessian of the objective,
// which depends on the responses only through their totals.
arma::Mat<double> LogitInformation(const arma::Mat<double>& features,
                                   const arma::Col<double>& total,
                                   const arma::Mat<double>& prior);

}  // namespace quillon

#endif  // QUILLON_MODEL_MULTINOMIAL_LOGIT_H_
