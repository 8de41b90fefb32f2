// Latent class regression: the class prior of each observation is a
// multinomial logit of its covariates, updated by one safeguarded
// Newton-Raphson step on the coefficients per EM iteration.
#ifndef QUILLON_EM_EM_ALGORITHM_REGRESS_H_
#define QUILLON_EM_EM_ALGORITHM_REGRESS_H_

#include <cstddef>
#include <cstdint>

#include "arma.h"
#include "em/em_algorithm.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// prior(i, k) = exp(x_i . beta_k) / sum over k' of exp(x_i . beta_k'), with
// class 0 the reference (beta_0 = 0, not stored). Coefficient (class k >= 1,
// covariate p) has index (k - 1) * n_feature + p everywhere, which is the
// column-major order of regress_coeff (n_feature x (n_cluster - 1)).
// Overrides Reset (coefficients back to 0 as well), InitPrior (softmax of
// the coefficients), FinalPrior (nothing to do), Prior, RunEStep and
// GetPrior (a prior per observation), IsInvalidLikelihood
// (a falling log-likelihood fails too), MStep and ClassWeight.
// Needs at least two classes; the constructor refuses fewer.
//
// MStep is a generalised EM step. The expected complete-data
// log-likelihood Q given the last E-step's posterior is the sum of a prior
// part, sum_i sum_k posterior(i, k) log prior(i, k), and an outcome
// probabilities' part, which the new probabilities maximise; the
// log-likelihood rises by at least as much as Q. So the coefficients move
// only where the prior part falls by no more than the probabilities' part
// rose. Newton's step on the log-likelihood is taken in full when it passes
// that test, halved until it does otherwise; when it finds no ascent, the
// same is tried along Newton's step on the prior part itself, whose Hessian
// is never indefinite; when that fails too the coefficients stay where they
// are for this iteration.
//
// The test on Q is sufficient, not necessary: a full Newton step that fails
// it often raises the log-likelihood all the same, and halving it costs
// about twice the iterations. So when the full step (in range) failed the
// test, it is taken on trial: the next E-step, which the fit makes anyway,
// gives its log-likelihood; kept if that is not below the last one, and
// otherwise replaced by the step the test chose, with the E-step made
// again. Either way no iteration lowers the log-likelihood. EStep is
// overridden for this.
class EmAlgorithmRegress : public EmAlgorithm {
 public:
  using Prior = PriorPerObservation;

  EmAlgorithmRegress(const FitData& data, Span<const double> initial_prob,
                     const FitControl& control, FitResults outputs,
                     Span<double> ln_l_per_data = Span<double>());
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
  // Iterations of the last Fit whose full Newton step failed the test on Q
  // and was kept because the log-likelihood rose.
  std::uint32_t get_n_trial_kept() const { return n_trial_kept; }

 protected:
  void Reset() override;
  void InitPrior() override;
  // The coefficients from `state`, and the prior from them.
  void RestoreState(Span<const double> state) override;
  // The coefficients follow a Newton step, not an EM map that SQUAREM could
  // extrapolate: plain EM.
  bool IsAccelerable() const override { return false; }
  void FinalPrior() override;
  double GetPrior(std::size_t data_index,
                  std::size_t cluster_index) const override;
  void RunEStep() override;
  void EStep() override;
  bool IsInvalidLikelihood(double ln_l_difference) const override;
  bool MStep() override;
  // A class's weight is its posterior column's sum: the prior differs from
  // one observation to the next.
  double ClassWeight(std::size_t cluster_index) const override;

  void CalcGrad();
  void CalcHess();
  void CalcHessSubBlock(std::size_t cluster_index_0,
                        std::size_t cluster_index_1);
  double CalcHessElement(std::size_t feature_index_0,
                         std::size_t feature_index_1,
                         const arma::Col<double>& prior_post_inter) const;
  // observation_weight := each observation's weight of x_i x_i' in the
  // Hessian block of classes cluster_index_0 + 1 and cluster_index_1 + 1.
  void CalcPriorPostInter(std::size_t cluster_index_0,
                          std::size_t cluster_index_1);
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

  // The prior from linear_predictor: InitPrior's work after the product.
  void PriorFromLinearPredictor();
  // EstimateProbability, and the rise of Q's outcome-probability part it
  // made, into prob_part_gain.
  void EstimateProbabilityWithGain();
  // Solves hessian * newton_step = gradient; false when the linear algebra
  // library finds no solution.
  bool SolveNewtonStep();
  // The step the test on Q chose (the full step or shorter, along either
  // system, or none): MStep's work after the probabilities, gradient and
  // Hessian; true when neither system has a solution.
  bool SafeguardedStep(bool is_solved);
  // Puts the full step (full_step from entry_coeff) on trial, keeping the
  // chosen coefficients in chosen_coeff; nothing when it leaves the range.
  void ProposeFullStep();
  // Puts the coefficients back to chosen_coeff, with the prior to match.
  void RestoreChosenStep();
  // Moves the coefficients by -t * newton_step for the largest t in 1, 1/2,
  // ..., 2^-kMaxHalving under which the log-likelihood cannot fall, with the
  // prior to match; false, with coefficients and prior as they were, when
  // there is none.
  bool TakeAscentStep();
  // Whether the trial coefficients (linear_predictor, row_sum and the prior
  // computed from them) keep Q from falling, against the state kept in the
  // previous_ members.
  bool IsAscent() const;
  // hessian := the Hessian of Q's prior part, -sum_i x_i x_i' prior(i, a)
  // (d_ab - prior(i, b)), by the same block walk as CalcHess.
  void CalcPriorPartHess();

  // With the posterior terms left out, CalcPriorPostInter gives the weights
  // of the Hessian of Q's prior part instead of the log-likelihood's.
  bool is_prior_part_hessian = false;
  // Whether the last TakeAscentStep took its full step (t = 1).
  bool is_full_step_taken = false;
  // A full step on trial, to be settled by the next E-step.
  bool has_trial = false;
  std::uint32_t n_trial_kept = 0;
  // Allocated once and reused by every M-step: Newton's step in coefficient
  // order; features * regress_coeff (n_data x (n_cluster - 1)) and the row
  // sums of exp of it, class 0's 1 included, as the prior was last computed
  // from; the same three for the coefficients before the step.
  arma::Col<double> newton_step;
  arma::Mat<double> linear_predictor;
  arma::Col<double> row_sum;
  // One number per observation (n_data), times its weight if any: the
  // gradient's score weight of one class, or a Hessian block's curvature.
  arma::Col<double> observation_weight;
  arma::Mat<double> previous_coeff;
  arma::Mat<double> previous_linear_predictor;
  arma::Col<double> previous_row_sum;
  // The outcome probabilities before the M-step and the weighted counts it
  // made them from (each as estimated_prob); the rise of Q's
  // outcome-probability part and the magnitude of its terms.
  arma::Mat<double> previous_prob;
  arma::Mat<double> weighted_count;
  // Allocated once: the full Newton step on the log-likelihood, the
  // coefficients at the M-step's entry and those the test on Q chose.
  arma::Col<double> full_step;
  arma::Mat<double> entry_coeff;
  arma::Mat<double> chosen_coeff;
  double prob_part_gain = 0.0;
  double prob_part_size = 0.0;
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_REGRESS_H_
