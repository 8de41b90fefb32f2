// The discrete-draw rule of the bootstrap samples, written out on raw
// generator outputs, for tests that recompute a sample step by step.
#ifndef QUILLON_TESTS_CPP_REFERENCE_DRAW_H_
#define QUILLON_TESTS_CPP_REFERENCE_DRAW_H_

#include <cstdint>
#include <random>
#include <vector>

namespace quillon {
namespace test {

// m < 2 takes nothing; otherwise the normalised running sum with its last
// entry set to 1, u = x * 2^-64 (never 1), and the first index whose
// cumulative value reaches u.
inline int ReferenceDraw(const std::vector<double>& weights,
                         std::mt19937_64& rng) {
  if (weights.size() < 2) {
    return 0;
  }
  double total = 0.0;
  for (double w : weights) total += w;
  std::vector<double> cumulative;
  double running = 0.0;
  for (double w : weights) {
    running += w / total;
    cumulative.push_back(running);
  }
  cumulative.back() = 1.0;
  const std::uint64_t x = rng();
  double u = static_cast<double>(x) / 18446744073709551616.0;
  if (u >= 1.0) u = 1.0 - 0x1p-53;
  int index = 0;
  while (cumulative[index] < u) ++index;
  return index;
}

}  // namespace test
}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_REFERENCE_DRAW_H_
