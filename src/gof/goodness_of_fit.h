// Goodness of fit of a latent class model without regression: the table of
// distinct complete response patterns with their observed and expected
// counts, and Pearson's chi-squared and the likelihood-ratio G² from it.
#ifndef QUILLON_GOF_GOODNESS_OF_FIT_H_
#define QUILLON_GOF_GOODNESS_OF_FIT_H_

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/span.h"

namespace quillon {

// Counts of one response pattern.
struct Frequency {
  // Complete observations that show the pattern; 1 when first met.
  std::size_t observed = 1;
  // Observations that the model expects to show it; 0 until computed.
  double expected = 0.0;
  // The sum of those observations' weights: `observed` itself when every
  // weight is 1. The statistics compare this with `expected`.
  double weighted = 0.0;
};

// Usage: construct, Calc once (a second call adds to the first's counts),
// then read GetFrequencyMap and GetStatistics.
class GoodnessOfFit {
 public:
  GoodnessOfFit() = default;
  virtual ~GoodnessOfFit() = default;

  // CalcUniqueObserved, then CalcExpected, for the observation-major
  // responses of `data`, weighted by data.weights, and the model's prior
  // (n_cluster values) and probs; data.features is not read.
  void Calc(const FitData& data, Span<const double> prior,
            Span<const double> probs);
  // The same inputs one by one, every observation weighing 1.
  void Calc(Span<const int> responses, Span<const double> prior,
            Span<const double> probs, std::size_t n_data, NOutcomes n_outcomes,
            std::size_t n_cluster);

  // Tabulates the observations without a missing response (code 0) by their
  // pattern; only the length of n_outcomes is used. `weights` holds n_data
  // positive weights, or is empty for all 1: with frequency weights the table
  // is that of the data with every observation repeated as often as its
  // weight says.
  void CalcUniqueObserved(Span<const int> responses, std::size_t n_data,
                          Span<const std::size_t> n_outcomes,
                          Span<const double> weights = Span<const double>());

  // Sets the expected count of every tabulated pattern: the complete
  // observations' total weight (n_complete when unweighted) times the
  // pattern's probability under the model (prior of n_cluster entries, probs
  // in the usual sum x n_cluster layout).
  void CalcExpected(Span<const double> prior, Span<const double> probs,
                    NOutcomes n_outcomes, std::size_t n_cluster);

  // Patterns in lexicographic order (std::vector<int>'s own comparison).
  std::map<std::vector<int>, Frequency>& GetFrequencyMap() {
    return frequency_map_;
  }

  // (chi_squared, g_squared).
  std::pair<double, double> GetStatistics() const;

  std::size_t get_n_complete() const { return n_complete_; }
  double get_complete_weight() const { return complete_weight_; }

 private:
  std::map<std::vector<int>, Frequency> frequency_map_;
  std::size_t n_complete_ = 0;
  // Sum of the weights of the complete observations.
  double complete_weight_ = 0.0;
};

}  // namespace quillon

#endif  // QUILLON_GOF_GOODNESS_OF_FIT_H_
