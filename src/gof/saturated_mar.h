// The saturated model of the answer patterns when some answers are missing:
// the unrestricted multinomial over every complete pattern, fitted by EM to
// all observations, complete or not, under missing at random. Its
// log-likelihood is the ceiling a latent class model fitted to the same
// observations is measured against, as the complete patterns' own
// proportions are when every answer is given.
#ifndef QUILLON_GOF_SATURATED_MAR_H_
#define QUILLON_GOF_SATURATED_MAR_H_

#include <cstddef>
#include <vector>

#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// Usage: construct from the data (which groups the observations by their
// answer pattern), Fit from a start, then read the results. The cells are
// the complete patterns, numbered with the first category changing fastest:
// cell = sum over j of (outcome_j - 1) * stride_j, stride_0 = 1 and
// stride_{j+1} = stride_j * n_outcomes[j].
class SaturatedMar {
 public:
  // The most cells the model holds: a probability per cell is kept, and each
  // EM iteration visits every cell an observation is consistent with.
  static constexpr std::size_t kMaxCell = 1000000;

  // The number of complete patterns, the product of the outcome counts, or
  // kMaxCell + 1 when that product is larger (or would overflow).
  static std::size_t CountCells(Span<const std::size_t> n_outcomes);

  // The probability of every cell under a latent class model without
  // regression: prior of n_cluster entries, probs in the usual
  // sum(n_outcomes) x n_cluster layout. The caller keeps the cells within
  // kMaxCell.
  static std::vector<double> ModelCells(Span<const double> prior,
                                        Span<const double> probs,
                                        NOutcomes n_outcomes,
                                        std::size_t n_cluster);

  // Groups the observation-major responses of `data` (codes below 1 are
  // missing) by answer pattern, summing data.weights (empty for all 1).
  // Observations with no answer at all are left out: every distribution gives
  // them probability 1, and their share of the expected counts is spread in
  // the proportions the others already give, so the fit does not change.
  // data.features and data.n_cluster are not read. Throws
  // std::invalid_argument when there are more than kMaxCell cells.
  explicit SaturatedMar(const FitData& data);

  // Log-likelihood of the observations under the cell probabilities `cells`
  // (n_cell of them): the weighted sum of the logarithms of each pattern's
  // probability, the sum of the probabilities of the cells consistent with
  // its answers. -infinity when a pattern has probability 0.
  double LogLikelihood(Span<const double> cells) const;

  // EM from `start` (n_cell probabilities summing to 1): the E-step spreads
  // each pattern's weight over its consistent cells in proportion to their
  // current probabilities, the M-step divides the cells' totals by the total
  // weight. Stops when an iteration raises the log-likelihood by less than
  // control.tolerance (converged) or after control.max_iter M-steps.
  void Fit(Span<const double> start, const FitControl& control);

  Span<const double> GetCells() const { return cells_; }
  // The log-likelihood at GetCells().
  double get_loglik() const { return loglik_; }
  std::size_t get_n_iter() const { return n_iter_; }
  bool is_converged() const { return is_converged_; }
  std::size_t get_n_cell() const { return n_cell_; }
  std::size_t get_n_pattern() const { return patterns_.size(); }
  // Total weight of the observations with at least one answer.
  double get_total_weight() const { return total_weight_; }

 private:
  // One distinct answer pattern.
  struct Pattern {
    // Its cell with every missing answer at the first outcome.
    std::size_t base;
    // The categories it leaves unanswered, in order.
    std::vector<std::size_t> missing;
    double weight;
  };

  // Calls visit(cell) for every cell consistent with `pattern`.
  template <typename Visit>
  void ForEachCell(const Pattern& pattern, Visit&& visit) const;

  // Log-likelihood at `cells`; with `counts`, also adds every pattern's
  // weight, spread over its cells, to the counts.
  double EStep(Span<const double> cells, std::vector<double>* counts) const;

  std::vector<std::size_t> n_outcomes_;
  std::vector<std::size_t> stride_;
  std::size_t n_cell_ = 1;
  std::vector<Pattern> patterns_;
  double total_weight_ = 0.0;
  std::vector<double> cells_;
  double loglik_ = 0.0;
  std::size_t n_iter_ = 0;
  bool is_converged_ = false;
};

}  // namespace quillon

#endif  // QUILLON_GOF_SATURATED_MAR_H_
