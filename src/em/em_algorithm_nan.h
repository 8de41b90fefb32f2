// Fitters for responses with missing values (coded 0; anything below 1 is
// missing): the basic and the regression model, made from one template that
// replaces only the steps that read individual responses.
#ifndef QUILLON_EM_EM_ALGORITHM_NAN_H_
#define QUILLON_EM_EM_ALGORITHM_NAN_H_

#include <cstddef>
#include <cstdint>

#include "arma.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_regress.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// Adds every class's posterior weights of the observed responses to its
// column of estimated_prob, and their total per category to entry (c, j) of
// posterior_sum (n_cluster x n_category, overwritten). `scratch` as for
// AddPosteriorWeights; int codes (below 1 missing) or one-byte codes (0
// missing).
void NanWeightedSumProb(Span<const int> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Mat<double>& posterior_sum, double* scratch,
                        const double* observation_weights = nullptr);
void NanWeightedSumProb(Span<const std::uint8_t> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Mat<double>& posterior_sum, double* scratch,
                        const double* observation_weights = nullptr);

// Divides each category block of the class's column by that category's
// entry in the class's row of posterior_sum: every category has its own
// denominator, the weight of the observations that answered it.
void NanNormalWeightedSumProb(std::size_t cluster_index,
                              Span<const std::size_t> n_outcomes,
                              const arma::Mat<double>& posterior_sum,
                              arma::Mat<double>& estimated_prob);

// T is EmAlgorithm or EmAlgorithmRegress. Its Items are the categorical
// items that skip missing answers; overrides the steps that read the items
// (RunEStep, Likelihood, WeightedSumProb and NormalWeightedSumProb) with
// those Items; start, restarts, convergence, prior and regression step stay
// T's.
template <typename T>
class EmAlgorithmNanTemplate : public T {
 public:
  using Items = CategoricalItems<SkipMissingAnswers>;
  using typename T::Prior;

  // T's constructors, arguments forwarded unchanged; posterior_sum is then
  // made by its initialiser.
  using T::T;
  ~EmAlgorithmNanTemplate() override;

 protected:
  double Likelihood(Span<const int> responses_i,
                    const arma::Col<double>& prob_column) const override;
  double Likelihood(Span<const std::uint8_t> responses_i,
                    const arma::Col<double>& prob_column) const override;
  void RunEStep() override;
  void WeightedSumProb() override;
  void NormalWeightedSumProb(std::size_t cluster_index) override;

  // The items over the fitter's data and its answered weights.
  Items items() const { return Items(this->n_outcomes, answered_weight); }

 private:
  // The Items' own statistics, allocated once: after WeightedSumProb, entry
  // (k, j) is class k's posterior weight over the observations that
  // answered j.
  arma::Mat<double> posterior_sum = arma::Mat<double>(
      static_cast<arma::uword>(this->n_cluster),
      static_cast<arma::uword>(this->n_outcomes.size()), arma::fill::zeros);
  double* const answered_weight = posterior_sum.memptr();
};

// Both instantiations are made once, in em_algorithm_nan.cpp.
extern template class EmAlgorithmNanTemplate<EmAlgorithm>;
extern template class EmAlgorithmNanTemplate<EmAlgorithmRegress>;

// The full constructor of EmAlgorithm (features, n_feature and
// regress_coeff ignored) and its short form without them.
class EmAlgorithmNan : public EmAlgorithmNanTemplate<EmAlgorithm> {
 public:
  using EmAlgorithmNanTemplate<EmAlgorithm>::EmAlgorithmNanTemplate;
  ~EmAlgorithmNan() override;
};

// The constructor of EmAlgorithmRegress.
class EmAlgorithmNanRegress
    : public EmAlgorithmNanTemplate<EmAlgorithmRegress> {
 public:
  using EmAlgorithmNanTemplate<EmAlgorithmRegress>::EmAlgorithmNanTemplate;
  ~EmAlgorithmNanRegress() override;
};

}  // namespace quillon

#include "em/em_algorithm_nan_impl.h"

#endif  // QUILLON_EM_EM_ALGORITHM_NAN_H_
