// The number of outcomes of every category together with their total, which
// nearly every loop of the library needs and so is computed once.
#ifndef QUILLON_MODEL_N_OUTCOMES_H_
#define QUILLON_MODEL_N_OUTCOMES_H_

#include <cstddef>
#include <numeric>

#include "model/span.h"

namespace quillon {

class NOutcomes : public Span<const std::size_t> {
 public:
  NOutcomes(const std::size_t* data, std::size_t size)
      : Span<const std::size_t>(data, size),
        sum_(std::accumulate(data, data + size, std::size_t{0})) {}

  std::size_t sum() const noexcept { return sum_; }

 private:
  std::size_t sum_;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_N_OUTCOMES_H_
