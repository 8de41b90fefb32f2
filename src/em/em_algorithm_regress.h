// Latent class regression: the class prior of each observation is a
// multinomial logit of its covariates, updated by one safeguarded
// Newton-Raphson step on the coefficients per EM iteration.
#ifndef QUILLON_EM_EM_ALGORITHM_REGRESS_H_
#define QUILLON_EM_EM_ALGORITHM_REGRESS_H_

#include <cstddef>
#include <cstdint>

#include "arma.h"
#include "em/em_algorithm.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// prior(i, k) = exp(x_i . beta_k) / sum over k' of exp(x_i . beta_k'), with
// class 0 the reference (beta_0 = 0, not stored). Coefficient (class k >= 1,
// covariate p) has index (k - 1) * n_feature + p everywhere, which is the
// column-major order of regress_coeff (n_feature x (n_cluster - 1)).
// Overrides Reset (coefficients back to 0 as well), InitPrior (softmax of
// the coefficients), FinalPrior (nothing to do), GetPrior, IsInvalidLikelihood
// (a falling log-likelihood fails too), MStep and NormalWeightedSumProb.
// Needs at least two classes; the constructor refuses fewer.
//
// MStep is a generalised EM step: the coefficients move only when the
// prior's part of the expected complete-data log-likelihood,
// Q(beta) = sum_i sum_k posterior(i, k) log prior(i, k), does not fall, so
// that with the outcome probabilities at their maximum the log-likelihood
// cannot fall either. Newton's step on the log-likelihood is taken in full
// when it passes that test, halved until it does otherwise; when it finds no
// ascent, the same is tried along Newton's step on Q itself, whose Hessian
// is never indefinite; when that fails too the coefficients stay where they
// are for this iteration.
class EmAlgorithmRegress : public EmAlgorithm {
 public:
  EmAlgorithmRegress(Span<const double> features, Span<const int> responses,
                     Span<const double> initial_prob, std::size_t n_data,
                     std::size_t n_feature, NOutcomes n_outcomes,
                     std::size_t n_cluster, std::uint32_t max_iter,
                     double tolerance, Span<double> posterior,
                     Span<double> prior, Span<double> estimated_prob,
                     Span<double> regress_coeff,
                     Span<double> ln_l_per_data = Span<double>());
  ~EmAlgorithmRegress() override;

  void init_regress_coeff();

 protected:
  void Reset() override;
  void InitPrior() override;
  void FinalPrior() override;
  double GetPrior(std::size_t data_index,
                  std::size_t cluster_index) const override;
  bool is_prior_per_data() const override { return true; }
  bool IsInvalidLikelihood(double ln_l_difference) const override;
  bool MStep() override;
  void NormalWeightedSumProb(std::size_t cluster_index) override;
  using EmAlgorithm::NormalWeightedSumProb;

  void CalcGrad();
  void CalcHess();
  void CalcHessSubBlock(std::size_t cluster_index_0,
                        std::size_t cluster_index_1);
  double CalcHessElement(std::size_t feature_index_0,
                         std::size_t feature_index_1,
                         const arma::Col<double>& prior_post_inter) const;
  arma::Col<double> CalcPriorPostInter(std::size_t cluster_index_0,
                                       std::size_t cluster_index_1) const;
  void AssignHessianAt(double value, std::size_t cluster_index_0,
                       std::size_t cluster_index_1, std::size_t feature_index_0,
                       std::size_t feature_index_1);

  arma::Mat<double> features;
  std::size_t n_feature;
  arma::Mat<double> regress_coeff;
  std::size_t n_regress_coeff;
  arma::Col<double> gradient;
  arma::Mat<double> hessian;

 private:
  // Halvings of a step before its direction is given up: 2^-30 of a step
  // that still does not ascend is a direction that does not.
  static constexpr int kMaxHalving = 30;
  // The largest linear predictor a step may lead to: exp(700) times the
  // number of classes is still a finite double (exp(709.78) is the largest).
  static constexpr double kMaxLinearPredictor = 700.0;

  // Solves hessian * newton_step = gradient; false when the linear algebra
  // library finds no solution.
  bool SolveNewtonStep();
  // Moves the coefficients by -t * newton_step for the largest t in 1, 1/2,
  // ..., 2^-kMaxHalving under which Q does not fall, recomputing the prior;
  // false, with nothing moved, when there is none.
  bool TakeAscentStep();
  // The change of Q when the coefficients move by -t * newton_step, from
  // eta_step (the linear predictors' change for t = 1). Whether the change
  // is a rise beyond the rounding of its own sum goes to *is_ascent.
  double PriorPartChange(double t, bool* is_ascent) const;
  // hessian := the Hessian of Q, -sum_i x_i x_i' prior(i, a) (d_ab -
  // prior(i, b)), by the same block walk as CalcHess.
  void CalcPriorPartHess();

  // With the posterior terms left out, CalcPriorPostInter gives the weights
  // of Q's Hessian instead of the log-likelihood's.
  bool is_prior_part_hessian = false;
  // Scratch of MStep, allocated once: Newton's step in coefficient order,
  // and the change of the linear predictors (n_data x (n_cluster - 1)) it
  // makes.
  arma::Col<double> newton_step;
  arma::Mat<double> eta_step;
  // features * regress_coeff as InitPrior last computed it.
  arma::Mat<double> linear_predictor;
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_REGRESS_H_
