// Random outcome probabilities; the draw rule is part of the contract.
#include "model/random_prob.h"

#include "model/matrix_view.h"

namespace quillon {

void RandomProb(Span<const std::size_t> n_outcomes, std::size_t n_cluster,
                std::mt19937_64& rng, arma::Mat<double>& prob) {
  // All draws come first, so the outputs consumed do not depend on n_outcomes.
  for (double& value : prob) {
    value = UniformDraw(rng);
  }
  for (std::size_t cluster = 0; cluster < n_cluster; ++cluster) {
    double* block = prob.unsafe_col(static_cast<arma::uword>(cluster)).memptr();
    for (std::size_t n_outcome : n_outcomes) {
      double total = 0.0;
      for (std::size_t k = 0; k < n_outcome; ++k) {
        total += block[k];
      }
      for (std::size_t k = 0; k < n_outcome; ++k) {
        block[k] /= total;
      }
      block += n_outcome;
    }
  }
}

std::vector<double> RandomInitialProb(NOutcomes n_outcomes,
                                      std::size_t n_cluster, std::size_t n_rep,
                                      std::mt19937_64& rng) {
  const std::size_t block_size = n_outcomes.sum() * n_cluster;
  std::vector<double> initial_prob(n_rep * block_size, 0.0);
  for (std::size_t rep = 0; rep < n_rep; ++rep) {
    arma::Mat<double> block = MatrixView(
        Span<double>(initial_prob).subspan(rep * block_size, block_size),
        n_outcomes.sum(), n_cluster);
    RandomProb(n_outcomes, n_cluster, rng, block);
  }
  return initial_prob;
}

}  // namespace quillon
