// Random outcome probabilities: the starting points after a failed EM attempt
// and of the bootstrap fits. The draws follow a fixed rule on the 64-bit
// Mersenne Twister, so a seed gives the same probabilities on every platform.
#ifndef QUILLON_MODEL_RANDOM_PROB_H_
#define QUILLON_MODEL_RANDOM_PROB_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "arma.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// One uniform draw on [0, 1) from exactly one generator output: x * 2^-64.
// This is what libstdc++'s generate_canonical<double, 53> does over this
// engine, written out so that other standard libraries draw the same values.
inline double UniformDraw(std::mt19937_64& rng) {
  static_assert(std::mt19937_64::min() == 0, "the draw assumes a zero minimum");
  double u = static_cast<double>(rng()) * 0x1p-64;
  // x near 2^64 rounds up to 2^64 when converted, which would give exactly 1.
  if (u >= 1.0) {
    u = std::nextafter(1.0, 0.0);
  }
  return u;
}

// Overwrites every element of `prob` (sum x n_cluster, one column per class)
// with uniform draws in storage order, then normalises each category block of
// each column to sum to 1. Consumes exactly sum * n_cluster generator outputs.
void RandomProb(Span<const std::size_t> n_outcomes, std::size_t n_cluster,
                std::mt19937_64& rng, arma::Mat<double>& prob);

// Starting probabilities of n_rep repetitions, one probs block after another,
// all drawn from `rng`.
std::vector<double> RandomInitialProb(NOutcomes n_outcomes,
                                      std::size_t n_cluster, std::size_t n_rep,
                                      std::mt19937_64& rng);

}  // namespace quillon

#endif  // QUILLON_MODEL_RANDOM_PROB_H_
