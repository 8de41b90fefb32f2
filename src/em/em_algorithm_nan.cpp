// The M-step of the missing-response fitters and their two concrete classes.
#include "em/em_algorithm_nan.h"

namespace quillon {

void NanWeightedSumProb(std::size_t cluster_index, Span<const int> responses,
                        Span<const std::size_t> n_outcomes,
                        const arma::Mat<double>& posterior,
                        arma::Mat<double>& estimated_prob,
                        arma::Col<double>& posterior_sum) {
  AddPosteriorWeights<true>(cluster_index, responses, n_outcomes, posterior,
                            estimated_prob, posterior_sum.memptr());
}

void NanNormalWeightedSumProb(std::size_t cluster_index,
                              Span<const std::size_t> n_outcomes,
                              const arma::Col<double>& posterior_sum,
                              arma::Mat<double>& estimated_prob) {
  // A category nobody answered has posterior_sum 0 and leaves 0 / 0 = NaN in
  // its block; the checking kernel never reads that block, so the fit goes
  // on as if the category did not exist.
  double* block =
      estimated_prob.colptr(static_cast<arma::uword>(cluster_index));
  for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
    const double normaliser = posterior_sum[static_cast<arma::uword>(j)];
    for (std::size_t k = 0; k < n_outcomes[j]; ++k) {
      block[k] /= normaliser;
    }
    block += n_outcomes[j];
  }
}

template class EmAlgorithmNanTemplate<EmAlgorithm>;
template class EmAlgorithmNanTemplate<EmAlgorithmRegress>;

EmAlgorithmNan::EmAlgorithmNan(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob, Span<double> regress_coeff)
    : EmAlgorithmNanTemplate<EmAlgorithm>(
          features, responses, initial_prob, n_data, n_feature, n_outcomes,
          n_cluster, max_iter, tolerance, posterior, prior, estimated_prob,
          regress_coeff) {}

EmAlgorithmNan::EmAlgorithmNan(Span<const int> responses,
                               Span<const double> initial_prob,
                               std::size_t n_data, NOutcomes n_outcomes,
                               std::size_t n_cluster, std::uint32_t max_iter,
                               double tolerance, Span<double> posterior,
                               Span<double> prior,
                               Span<double> estimated_prob)
    : EmAlgorithmNan(Span<const double>(), responses, initial_prob, n_data, 1,
                     n_outcomes, n_cluster, max_iter, tolerance, posterior,
                     prior, estimated_prob, Span<double>()) {}

EmAlgorithmNan::~EmAlgorithmNan() = default;

EmAlgorithmNanRegress::EmAlgorithmNanRegress(
    Span<const double> features, Span<const int> responses,
    Span<const double> initial_prob, std::size_t n_data, std::size_t n_feature,
    NOutcomes n_outcomes, std::size_t n_cluster, std::uint32_t max_iter,
    double tolerance, Span<double> posterior, Span<double> prior,
    Span<double> estimated_prob, Span<double> regress_coeff)
    : EmAlgorithmNanTemplate<EmAlgorithmRegress>(
          features, responses, initial_prob, n_data, n_feature, n_outcomes,
          n_cluster, max_iter, tolerance, posterior, prior, estimated_prob,
          regress_coeff) {}

EmAlgorithmNanRegress::~EmAlgorithmNanRegress() = default;

}  // namespace quillon
