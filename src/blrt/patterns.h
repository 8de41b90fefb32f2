// The distinct answer patterns of a bootstrap sample and how often each
// occurs. The staged refits fit the patterns, each weighted by its count,
// instead of the people: the same likelihood with fewer rows to visit.
#ifndef QUILLON_BLRT_PATTERNS_H_
#define QUILLON_BLRT_PATTERNS_H_

#include <cstddef>
#include <vector>

#include "model/span.h"

namespace quillon {

// Reused for every sample a thread handles: the buffers grow to the first
// sample's size and are not freed in between.
class PatternCounts {
 public:
  // Counts the distinct rows of `responses` (n_data rows of n_category
  // codes, observation-major). The patterns come out in increasing
  // lexicographic order, so they depend on the sample only, not on the
  // order of its rows.
  void Count(Span<const int> responses, std::size_t n_data,
             std::size_t n_category);

  // n_pattern() rows of n_category codes, observation-major.
  Span<const int> patterns() const { return patterns_; }
  // How many rows of the sample have each pattern, as fit weights.
  Span<const double> counts() const { return counts_; }
  std::size_t n_pattern() const { return counts_.size(); }

 private:
  std::vector<std::size_t> order_;
  std::vector<int> patterns_;
  std::vector<double> counts_;
};

}  // namespace quillon

#endif  // QUILLON_BLRT_PATTERNS_H_
