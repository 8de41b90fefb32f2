// Latent class regression: the class prior of each observation is a
// multinomial logit of its covariates, updated by one Newton-Raphson step on
// the coefficients per EM iteration.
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
// (a falling log-likelihood fails too), MStep and NormalWeightedSumProb.
// Needs at least two classes; the constructor refuses fewer.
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

 protected:
  void Reset() override;
  void InitPrior() override;
  void FinalPrior() override;
  double GetPrior(std::size_t data_index,
                  std::size_t cluster_index) const override;
  void RunEStep() override;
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
};

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_REGRESS_H_
