// Smoothing of fitted outcome probabilities before standard errors are
// taken: one pseudo-observation per outcome of every class keeps every
// probability strictly inside (0, 1), where the log-ratio parameters exist.
#ifndef QUILLON_ERROR_SMOOTHER_H_
#define QUILLON_ERROR_SMOOTHER_H_

#include <cstddef>
#include <vector>

#include "model/span.h"

namespace quillon {

// Owns copies of probs, prior and posterior so that the caller's arrays stay
// untouched; only the probs copy is ever changed.
class Smoother {
 public:
  // `weights`: one per observation, or empty for all 1; viewed, so the
  // caller keeps them alive for as long as the smoother.
  Smoother(Span<const double> probs, Span<const double> prior,
           Span<const double> posterior, std::size_t n_data,
           Span<const std::size_t> n_outcomes, std::size_t n_cluster,
           Span<const double> weights = Span<const double>());

  // Every probability p of class k and category j becomes
  // (n(k) p + 1) / (n(k) + n_outcomes[j]), n(k) the expected size of class k
  // (its weighted posterior total), so that a frequency-weighted fit smooths
  // as the fit of its expanded data does.
  // Each call smooths the copy again.
  void Smooth();
  // Every value v becomes (weight v + add_numerator) /
  // (add_denominator + weight).
  static void Smooth(double weight, double add_numerator,
                     double add_denominator, Span<double> values);

  Span<double> get_probs() { return probs; }
  Span<double> get_prior() { return prior; }
  Span<double> get_posterior() { return posterior; }

 private:
  std::vector<double> probs;
  std::vector<double> prior;
  std::vector<double> posterior;
  std::size_t n_data;
  Span<const std::size_t> n_outcomes;
  std::size_t n_cluster;
  Span<const double> weights;
};

}  // namespace quillon

#endif  // QUILLON_ERROR_SMOOTHER_H_
