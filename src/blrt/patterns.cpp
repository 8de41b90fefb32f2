// Counting the distinct rows of a bootstrap sample.
#include "blrt/patterns.h"

#include <algorithm>
#include <numeric>

namespace quillon {

void PatternCounts::Count(Span<const int> responses, std::size_t n_data,
                          std::size_t n_category) {
  const int* const rows = responses.data();
  order_.resize(n_data);
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  const auto row = [rows, n_category](std::size_t i) {
    return rows + i * n_category;
  };
  // Ties (equal rows) are left in any order: they are merged below.
  std::sort(order_.begin(), order_.end(),
            [&row, n_category](std::size_t a, std::size_t b) {
              return std::lexicographical_compare(
                  row(a), row(a) + n_category, row(b), row(b) + n_category);
            });
  patterns_.clear();
  counts_.clear();
  for (std::size_t k = 0; k < n_data; ++k) {
    const int* const current = row(order_[k]);
    const bool is_new =
        k == 0 || !std::equal(current, current + n_category,
                              row(order_[k - 1]));
    if (is_new) {
      patterns_.insert(patterns_.end(), current, current + n_category);
      counts_.push_back(1.0);
    } else {
      counts_.back() += 1.0;
    }
  }
}

}  // namespace quillon
