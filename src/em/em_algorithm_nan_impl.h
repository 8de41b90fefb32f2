// Bodies of EmAlgorithmNanTemplate; included at the end of its header.
#ifndef QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
#define QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_

#include "em/em_algorithm_nan.h"
#include "model/likelihood.h"

namespace quillon {

template <typename T>
EmAlgorithmNanTemplate<T>::EmAlgorithmNanTemplate(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob, Span<double> regress_coeff)
    : T(features, responses, initial_prob, n_data, n_feature, n_outcomes,
        n_cluster, max_iter, tolerance, posterior, prior, estimated_prob,
        regress_coeff),
      posterior_sum(static_cast<arma::uword>(n_outcomes.size()),
                    arma::fill::zeros) {}

template <typename T>
EmAlgorithmNanTemplate<T>::~EmAlgorithmNanTemplate() = default;

template <typename T>
double EmAlgorithmNanTemplate<T>::Likelihood(
    Span<const int> responses_i, const arma::Col<double>& prob_column) const {
  return quillon::Likelihood<true>(responses_i, this->n_outcomes, prob_column);
}

template <typename T>
void EmAlgorithmNanTemplate<T>::WeightedSumProb(std::size_t cluster_index) {
  NanWeightedSumProb(cluster_index, this->responses, this->n_outcomes,
                     this->posterior, this->estimated_prob, posterior_sum);
}

template <typename T>
void EmAlgorithmNanTemplate<T>::NormalWeightedSumProb(
    std::size_t cluster_index) {
  NanNormalWeightedSumProb(cluster_index, this->n_outcomes, posterior_sum,
                           this->estimated_prob);
}

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_NAN_IMPL_H_
