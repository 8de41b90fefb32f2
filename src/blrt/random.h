// Synthetic data from a latent class model without regression: the bootstrap
// samples of the likelihood ratio test. Which generator outputs a draw takes,
// and in which order, is fixed, so that a seed always yields the same sample.
#ifndef QUILLON_BLRT_RANDOM_H_
#define QUILLON_BLRT_RANDOM_H_

#include <cstddef>
#include <random>
#include <vector>

#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// A discrete distribution over 0 .. m - 1 that draws exactly as libstdc++'s
// std::discrete_distribution<int> does over std::mt19937_64, written out so
// that every standard library draws the same values: cumulative table of the
// normalised weights with its last entry forced to 1, one uniform draw
// (UniformDraw), lower bound. With fewer than two weights it takes no
// generator output and always gives 0.
class DiscreteTable {
 public:
  // Weights must be non-negative with a positive sum; they are not checked.
  explicit DiscreteTable(Span<const double> weights);

  std::size_t Draw(std::mt19937_64& rng) const;

 private:
  std::vector<double> cumulative_;
};

// Draws n_data observations into `responses` (n_data * n_category values,
// observation-major, outcomes 1-based): for each observation its class from
// `prior` (weights of n_cluster classes, normalised on use), then, in
// category order, its outcome from the class's probabilities in `probs`
// (sum(n_outcomes) x n_cluster layout). Sizes are not checked.
void Random(Span<const double> prior, Span<const double> probs,
            std::size_t n_data, NOutcomes n_outcomes, std::mt19937_64& rng,
            Span<int> responses);

}  // namespace quillon

#endif  // QUILLON_BLRT_RANDOM_H_
