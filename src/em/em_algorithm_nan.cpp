// The M-step of the missing-response fitters and their two concrete classes.
#include "em/em_algorithm_nan.h"

namespace quillon {

void NanWeightedSumProb(Span<const int> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Mat<double>& posterior_sum, double* scratch,
                        const double* observation_weights) {
  // The per-category totals go straight into posterior_sum's storage through its raw pointer, so
  // posterior_sum must already be n_cluster x n_category. Nothing here resizes it. The template
  // argument true selects the form that skips missing codes.
  AddPosteriorWeights<true>(responses, n_outcomes, posterior, estimated_prob,
                            posterior_sum.memptr(), scratch,
                            observation_weights);
}

// The same call for one-byte codes. Only the response type differs, and overload resolution picks
// it.
void NanWeightedSumProb(Span<const std::uint8_t> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Mat<double>& posterior_sum, double* scratch,
                        const double* observation_weights) {
  AddPosteriorWeights<true>(responses, n_outcomes, posterior, estimated_prob,
                            posterior_sum.memptr(), scratch,
                            observation_weights);
}

// The items are laid over posterior_sum's memory. A NanWeightedSumProb call must therefore have
// filled that class's row first, or the division uses stale or zero totals.
void NanNormalWeightedSumProb(std::size_t cluster_index,
                              Span<const std::size_t> n_outcomes,
                              const arma::Mat<double>& posterior_sum,
                              arma::Mat<double>& estimated_prob) {
  // Update only reads the answered weights.
  CategoricalItems<SkipMissingAnswers>(
      n_outcomes, const_cast<double*>(posterior_sum.memptr()))
      .Update(cluster_index, 0.0, estimated_prob);
}

// These match the extern declarations in the header, so other files link to these two copies and
// do not instantiate the template themselves.
template class EmAlgorithmNanTemplate<EmAlgorithm>;
template class EmAlgorithmNanTemplate<EmAlgorithmRegress>;

// The destructors are defined out of line here, next to the instantiations.
EmAlgorithmNan::~EmAlgorithmNan() = default;

EmAlgorithmNanRegress::~EmAlgorithmNanRegress() = default;

}  // namespace quillon
