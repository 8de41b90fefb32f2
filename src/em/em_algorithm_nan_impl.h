// Bodies of EmAlgorithmNanTemplate; included at the end of its header.
#ifndef QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_

#include "em/em_algorithm_nan.h"
#include "model/likelihood.h"

namespace quillon {

template <typename T>
EmAlgorithmNanTemplate<T>::~EmAlgorithmNanTemplate() = default;

template <typename T>
void EmAlgorithmNanTemplate<T>::RunEStep() {
  this->template EStepKernel<Answers, Prior>();
}

template <typename T>
double EmAlgorithmNanTemplate<T>::Likelihood(
    Span<const int> responses_i, const arma::Col<double>& prob_column) const {
  return quillon::Likelihood<Answers::kSkipsMissing>(
      responses_i, this->n_outcomes, prob_column);
}

template <typename T>
double EmAlgorithmNanTemplate<T>::Likelihood(
    Span<const std::uint8_t> responses_i,
    const arma::Col<double>& prob_column) const {
  return quillon::Likelihood<Answers::kSkipsMissing>(
      responses_i, this->n_outcomes, prob_column);
}

template <typename T>
void EmAlgorithmNanTemplate<T>::WeightedSumProb() {
  this->WithResponses([this](auto codes) {
    NanWeightedSumProb(codes, this->n_outcomes, this->posterior,
                       this->estimated_prob, posterior_sum,
                       this->scratch.data(),
                       this->is_weighted() ? this->weights.data() : nullptr);
  });
}

template <typename T>
void EmAlgorithmNanTemplate<T>::NormalWeightedSumProb(
    std::size_t cluster_index) {
  NanNormalWeightedSumProb(cluster_index, this->n_outcomes, posterior_sum,
                           this->estimated_prob);
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
