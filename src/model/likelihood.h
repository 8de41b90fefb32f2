// The per-observation likelihood kernel, the innermost operation of every
// E-step, and the evaluation of a given model's likelihoods and posteriors.
#ifndef QUILLON_MODEL_LIKELIHOOD_H_
#define QUILLON_MODEL_LIKELIHOOD_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arma.h"
#include "model/categorical_item.h"
#include "model/span.h"

namespace quillon {

namespace internal {

// The body of both Likelihood kernels below, for either code type: the
// categorical item kind's reference form.
template <bool is_check_zero, typename Code>
inline double LikelihoodOfCodes(const Code* response,
                                Span<const std::size_t> n_outcomes,
                                const arma::Col<double>& probs_column) {
  using Answers =
      std::conditional_t<is_check_zero, SkipMissingAnswers, AllAnswers>;
  return CategoricalItems<Answers>(n_outcomes)
      .Likelihood(response, probs_column.memptr());
}

}  // namespace internal

// P(responses of one observation | one class): the product over categories of
// the probability of the observed outcome. `probs_column` is the class's
// column of probs. With is_check_zero, responses below 1 are missing and
// contribute nothing; without it every response must be 1 to n_outcomes[j]
// and the loop has no branch. Plain doubles, no logarithm and no rescaling:
// the callers take one logarithm per observation. The same arithmetic for
// int codes and for one-byte codes (0 missing).
template <bool is_check_zero>
inline double Likelihood(Span<const int> responses_i,
                         Span<const std::size_t> n_outcomes,
                         const arma::Col<double>& probs_column) {
  return internal::LikelihoodOfCodes<is_check_zero>(responses_i.data(),
                                                    n_outcomes, probs_column);
}
template <bool is_check_zero>
inline double Likelihood(Span<const std::uint8_t> responses_i,
                         Span<const std::size_t> n_outcomes,
                         const arma::Col<double>& probs_column) {
  return internal::LikelihoodOfCodes<is_check_zero>(responses_i.data(),
                                                    n_outcomes, probs_column);
}

}  // namespace quillon

// Class-conditional likelihoods of every observation: entry (i, k) of the
// n_data x n_cluster output, at k * n_data + i, is P(responses of i | k).
// Every response must be an outcome code.
void Likelihood(quillon::Span<const int> responses,
                const arma::Mat<double>& probs,
                quillon::Span<const std::size_t> n_outcomes, std::size_t n_data,
                std::size_t n_cluster, quillon::Span<double> likelihood);

// Posterior class probabilities given a per-observation prior (n_data x
// n_cluster, column-major), skipping missing responses. A row whose
// prior x likelihood is 0 for every class becomes NaN.
void Posterior(quillon::Span<const int> responses,
               const arma::Mat<double>& probs,
               quillon::Span<const std::size_t> n_outcomes,
               quillon::Span<const double> prior, std::size_t n_data,
               std::size_t n_cluster, arma::Mat<double>& posterior);

#endif  // QUILLON_MODEL_LIKELIHOOD_H_
