// Additive smoothing of the outcome probabilities.
#include "error/smoother.h"

#include "arma.h"
#include "model/matrix_view.h"

namespace quillon {

// Copies probs, prior and posterior into owned vectors, while `n_outcomes` and `weights` stay
// views into the caller's memory.
Smoother::Smoother(Span<const double> probs, Span<const double> prior,
                   Span<const double> posterior, std::size_t n_data,
                   Span<const std::size_t> n_outcomes, std::size_t n_cluster,
                   Span<const double> weights)
    : probs(probs.begin(), probs.end()),
      prior(prior.begin(), prior.end()),
      posterior(posterior.begin(), posterior.end()),
      n_data(n_data),
      n_outcomes(n_outcomes),
      n_cluster(n_cluster),
      weights(weights) {}

void Smoother::Smooth() {
  // The n_data x n_cluster posterior, with column k holding every observation's weight for class
  // k.
  const arma::Mat<double> posterior_matrix =
      MatrixView(posterior, n_data, n_cluster);
  // Expected class sizes: column sums of the posterior, or the weights times the posterior. For
  // example, weights (2, 1) and posteriors for class 1 of (0.5, 1) give 2.
  const arma::Row<double> class_size =
      weights.empty()
          ? arma::Row<double>(arma::sum(posterior_matrix, 0))
          : arma::Row<double>(
                ConstColumnView(weights.data(), weights.size()).t() *
                posterior_matrix);
  // probs is laid out class by class and category by category, so consuming it from the front in
  // that same nested order lines up each slice with its category.
  Span<double> remaining(probs);
  for (std::size_t k = 0; k < n_cluster; ++k) {
    for (std::size_t n_outcome : n_outcomes) {
      // A class of expected size 0 gets the uniform 1 / n_outcome; the
      // denominator is at least n_outcome >= 1, never 0.
      Smooth(class_size(static_cast<arma::uword>(k)), 1.0,
             static_cast<double>(n_outcome), remaining.subspan(0, n_outcome));
      remaining = remaining.subspan(n_outcome, remaining.size() - n_outcome);
    }
  }
}

void Smoother::Smooth(double weight, double add_numerator,
                      double add_denominator, Span<double> values) {
  for (double& value : values) {
    // For example, weight 10 with two outcomes: p = 0 becomes 1/12 and p = 1 becomes 11/12.
    value = (weight * value + add_numerator) / (add_denominator + weight);
  }
}

}  // namespace quillon
