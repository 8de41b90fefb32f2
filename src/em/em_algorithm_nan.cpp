// The M-step of the missing-response fitters and their two concrete classes.
#include "em/em_algorithm_nan.h"

namespace quillon {

void NanWeightedSumProb(Span<const int> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Mat<double>& posterior_sum, double* scratch,
                        const double* observation_weights) {
  AddPosteriorWeights<true>(responses, n_outcomes, posterior, estimated_prob,
                            posterior_sum.memptr(), scratch,
                            observation_weights);
}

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

void NanNormalWeightedSumProb(std::size_t cluster_index,
                              Span<const std::size_t> n_outcomes,
                              const arma::Mat<double>& posterior_sum,
                              arma::Mat<double>& estimated_prob) {
  const arma::uword row = static_cast<arma::uword>(cluster_index);
  // A category nobody answered has posterior_sum 0 and leaves 0 / 0 = NaN in
  // its block; the checking kernel never reads that block, so the fit goes
  // on as if the category did not exist.
  double* block =
      estimated_prob.colptr(static_cast<arma::uword>(cluster_index));
  for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
    const double normaliser = posterior_sum(row, static_cast<arma::uword>(j));
    for (std::size_t k = 0; k < n_outcomes[j]; ++k) {
      block[k] /= normaliser;
    }
    block += n_outcomes[j];
  }
}

template class EmAlgorithmNanTemplate<EmAlgorithm>;
template class EmAlgorithmNanTemplate<EmAlgorithmRegress>;

EmAlgorithmNan::~EmAlgorithmNan() = default;

EmAlgorithmNanRegress::~EmAlgorithmNanRegress() = default;

}  // namespace quillon
