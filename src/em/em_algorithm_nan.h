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

// Adds class `cluster_index`'s posterior weights of the observed responses to
// its column of estimated_prob, and their total per category to
// posterior_sum (n_category entries, overwritten).
void NanWeightedSumProb(std::size_t cluster_index, Span<const int> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Col<double>& posterior_sum);

// Divides each category block of the class's column by that category's
// posterior_sum entry: every category has its own denominator, the weight of
// the observations that answered it.
void NanNormalWeightedSumProb(std::size_t cluster_index,
                              Span<const std::size_t> n_outcomes,
                              const arma::Col<double>& posterior_sum,
                              arma::Mat<double>& estimated_prob);

// T is EmAlgorithm or EmAlgorithmRegress. Overrides Likelihood (the checking
// kernel), WeightedSumProb and NormalWeightedSumProb; start, restarts,
// convergence, prior and regression step stay T's.
template <typename T>
class EmAlgorithmNanTemplate : public T {
 public:
  EmAlgorithmNanTemplate(Span<const double> features,
                         Span<const int> responses,
                         Span<const double> initial_prob, std::size_t n_data,
                         std::size_t n_feature, NOutcomes n_outcomes,
                         std::size_t n_cluster, std::uint32_t max_iter,
                         double tolerance, Span<double> posterior,
                         Span<double> prior, Span<double> estimated_prob,
                         Span<double> regress_coeff);
  ~EmAlgorithmNanTemplate() override;

 protected:
  double Likelihood(Span<const int> responses_i,
                    const arma::Col<double>& prob_column) const override;
  void WeightedSumProb(std::size_t cluster_index) override;
  void NormalWeightedSumProb(std::size_t cluster_index) override;
  using T::NormalWeightedSumProb;

 private:
  // Scratch of the M-step, allocated once: after WeightedSumProb(k), entry j
  // is class k's posterior weight over the observations that answered j.
  arma::Col<double> posterior_sum;
};

// Both instantiations are made once, in em_algorithm_nan.cpp.
extern template class EmAlgorithmNanTemplate<EmAlgorithm>;
extern template class EmAlgorithmNanTemplate<EmAlgorithmRegress>;

class EmAlgorithmNan : public EmAlgorithmNanTemplate<EmAlgorithm> {
 public:
  EmAlgorithmNan(Span<const double> features, Span<const int> responses,
                 Span<const double> initial_prob, std::size_t n_data,
                 std::size_t n_feature, NOutcomes n_outcomes,
                 std::size_t n_cluster, std::uint32_t max_iter,
                 double tolerance, Span<double> posterior, Span<double> prior,
                 Span<double> estimated_prob, Span<double> regress_coeff);
  EmAlgorithmNan(Span<const int> responses, Span<const double> initial_prob,
                 std::size_t n_data, NOutcomes n_outcomes,
                 std::size_t n_cluster, std::uint32_t max_iter,
                 double tolerance, Span<double> posterior, Span<double> prior,
                 Span<double> estimated_prob);
  ~EmAlgorithmNan() override;
};

class EmAlgorithmNanRegress
    : public EmAlgorithmNanTemplate<EmAlgorithmRegress> {
 public:
  EmAlgorithmNanRegress(Span<const double> features, Span<const int> responses,
                        Span<const double> initial_prob, std::size_t n_data,
                        std::size_t n_feature, NOutcomes n_outcomes,
                        std::size_t n_cluster, std::uint32_t max_iter,
                        double tolerance, Span<double> posterior,
                        Span<double> prior, Span<double> estimated_prob,
                        Span<double> regress_coeff);
  ~EmAlgorithmNanRegress() override;
};

}  // namespace quillon

#include "em/em_algorithm_nan_impl.h"

#endif  // QUILLON_EM_EM_ALGORITHM_NAN_H_
