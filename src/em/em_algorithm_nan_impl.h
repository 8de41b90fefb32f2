// Bodies of EmAlgorithmNanTemplate; included at the end of its header.
#ifndef QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_

#include "em/em_algorithm_nan.h"

namespace quillon {

template <typename T>
EmAlgorithmNanTemplate<T>::~EmAlgorithmNanTemplate() = default;

template <typename T>
void EmAlgorithmNanTemplate<T>::RunEStep() {
  // The kernel and its Prior stay T's. Only the items change, so any prior (per observation with
  // covariates) is handled as in T.
  this->template EStepKernel<Prior>(items());
}

template <typename T>
double EmAlgorithmNanTemplate<T>::Likelihood(
    Span<const int> responses_i, const arma::Col<double>& prob_column) const {
  // items() builds a fresh view over n_outcomes and posterior_sum's memory on every call. Both
  // overloads pass raw pointers to it.
  return items().Likelihood(responses_i.data(), prob_column.memptr());
}

template <typename T>
double EmAlgorithmNanTemplate<T>::Likelihood(
    Span<const std::uint8_t> responses_i,
    const arma::Col<double>& prob_column) const {
  return items().Likelihood(responses_i.data(), prob_column.memptr());
}

template <typename T>
void EmAlgorithmNanTemplate<T>::WeightedSumProb() {
  // This fills estimated_prob and, through answered_weight, posterior_sum. NormalWeightedSumProb
  // reads those totals, so it must run after this within one M-step, as
  // EstimateProbabilityWithGain orders them.
  this->ItemStatistics(items());
}

template <typename T>
void EmAlgorithmNanTemplate<T>::NormalWeightedSumProb(
    std::size_t cluster_index) {
  // This divides each category block of the class's column by that class's answered weight for the
  // category.
  this->UpdateItems(items(), cluster_index);
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
