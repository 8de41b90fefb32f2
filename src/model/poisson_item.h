// The count (Poisson) item kind: within a class, count item j is Poisson
// with a rate of its own per class, and the items are independent given the
// class. See model/item_kind.h for what each member must do.
//
// Values are doubles holding whole numbers of 0 and above, one per item and
// observation; NaN is a missing value, which leaves that observation's
// density and statistics for the item out (full information).
//
// Parameter block: one row per item, its rate, starting at row `first_row`
// of each class's column (model/mixed_items.h puts the count items last).
//
// The density is log f(y) = y log(rate) - rate - log(y!), with log(y!)
// included so that a log-likelihood is the one R's dpois() gives. log(y!)
// does not depend on the class: it is summed once per observation when the
// fitter is made and returned as the density's common factor. Fitters are
// made on the worker threads, so log(y!) comes from LogFactorial below, not
// from std::lgamma, which writes the global `signgam`.
#ifndef QUILLON_MODEL_POISSON_ITEM_H_
#define QUILLON_MODEL_POISSON_ITEM_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>

#include "arma.h"
#include "model/item_kind.h"
#include "model/random_prob.h"

namespace quillon {

// log(y!) of a whole number y >= 0, safe on any thread: a table of sums of
// logarithms below 256 (made once, at the first call), and above it
// Stirling's series for log Gamma(y + 1), whose first omitted term is below
// 1e-19 there.
inline double LogFactorial(double y) {
  constexpr std::size_t kTable = 256;
  static const std::array<double, kTable> table = [] {
    std::array<double, kTable> values{};
    for (std::size_t k = 2; k < kTable; ++k) {
      values[k] = values[k - 1] + std::log(static_cast<double>(k));
    }
    return values;
  }();
  if (y < static_cast<double>(kTable)) {
    return table[static_cast<std::size_t>(y)];
  }
  const double z = y + 1.0;
  const double inverse = 1.0 / z;
  const double inverse2 = inverse * inverse;
  return (z - 0.5) * std::log(z) - z + 0.91893853320467274178 +
         inverse * (1.0 / 12.0 -
                    inverse2 * (1.0 / 360.0 - inverse2 / 1260.0));
}

// What the count items are made over, all of it the fitter's memory, sized
// once: nothing is allocated while fitting.
struct PoissonItemsMemory {
  // Per item: its observed (weighted) mean, and the rate floor,
  // kRateFloor times that mean.
  const double* item_mean = nullptr;
  const double* floor = nullptr;
  // Per observation: the sum of log(y!) over its observed count items.
  const double* log_factorial = nullptr;
  // n_item x n_class: each item's observed weight per class (without
  // missing values only the first item's row, which all share), and the
  // log of each rate, which LayOut writes and the density reads.
  double* observed = nullptr;
  double* log_rate = nullptr;
  // Set by the M-step when it put some rate on its floor, cleared by every
  // M-step that did not.
  bool* is_floored = nullptr;
};

// Values is AllValues or SkipMissingValues (model/normal_item.h).
template <typename Values>
class PoissonItems {
 public:
  using Missing = Values;
  static constexpr bool kSkipsMissing = Values::kSkipsMissing;
  static constexpr bool kUsesClassWeight = false;
  static constexpr bool kScalesDensity = true;

  // The rate floor, relative to the item's mean. A Poisson probability is
  // at most 1, so a class's rate going to 0 (a class whose observations all
  // count 0 on the item) does not make the likelihood unbounded; but a rate
  // of exactly 0 has log 0 = -inf, which turns 0 * log(rate) into NaN, and
  // makes any later count above 0 impossible in that class, from which EM
  // cannot come back. A rate of 1e-6 of the item's mean gives a count of 0
  // a probability of exp(-1e-6 mean), within 1e-6 mean of the bound 1, so
  // the floor costs a fit of all-zero classes nothing it could measure; when
  // it binds, the fit reports it (is_floored): some class counts (almost)
  // only zeros on that item, which the user may want to know.
  static constexpr double kRateFloor = 1e-6;

  // `values` holds the rows of all observations, `stride` values per
  // observation, this kind's n_item values from `first_value` on; its block
  // rows start at `first_row`.
  PoissonItems(std::size_t n_item, std::size_t first_row,
               const PoissonItemsMemory& memory,
               const double* values = nullptr, std::size_t stride = 0,
               std::size_t first_value = 0)
      : n_item(n_item),
        first_row(first_row),
        memory(memory),
        values(values),
        stride(stride),
        first_value(first_value) {}

  std::size_t n_value() const { return n_item; }
  std::size_t n_block_row() const { return n_item; }
  // The weighted sums of the counts.
  std::size_t n_count_row() const { return n_item; }
  std::size_t FreeParameterCount(std::size_t n_class) const {
    return n_item * n_class;
  }

  // Whether one class's column, as SQUAREM extrapolated it, may be kept:
  // every rate finite and on or above its item's floor.
  bool IsAdmissible(const double* column) const {
    column += first_row;
    for (std::size_t j = 0; j < n_item; ++j) {
      if (!std::isfinite(column[j]) || !(column[j] >= memory.floor[j])) {
        return false;
      }
    }
    return true;
  }

  // Each class's rate of item j is the item's mean times 0.5 + u, u uniform
  // on [0, 1): classes spread around the mean, none on the floor. Consumes
  // exactly n_item x n_class generator outputs, class after class.
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    for (std::size_t c = 0; c < n_class; ++c) {
      double* column = block.colptr(static_cast<arma::uword>(c)) + first_row;
      for (std::size_t j = 0; j < n_item; ++j) {
        column[j] = memory.item_mean[j] * (0.5 + UniformDraw(rng));
      }
    }
  }

  // Per item, the classes side by side: the rates into `laid_out`, their
  // logarithms into the kind's memory.
  void LayOut(const arma::Mat<double>& block, double* laid_out) const {
    const std::size_t n_class = block.n_cols;
    for (std::size_t c = 0; c < n_class; ++c) {
      const double* column =
          block.colptr(static_cast<arma::uword>(c)) + first_row;
      for (std::size_t j = 0; j < n_item; ++j) {
        laid_out[j * n_class + c] = column[j];
        memory.log_rate[j * n_class + c] = std::log(column[j]);
      }
    }
  }

  // Adds each class's log density of the observed counts to sum[c], less
  // the common sum of log(y!), which it returns (negated) for the caller to
  // add to the observation's log-likelihood.
  template <std::size_t kCluster>
  double AddLogDensity(const double* row, const double* laid_out, double* sum,
                       std::size_t any_count) const {
    if (n_item == 0) {
      return 0.0;
    }
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const double* log_rate = memory.log_rate;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double y = row[j];
      if (Values::IsObserved(y)) {
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          sum[c] += y * log_rate[c] - laid_out[c];
        }
      }
      laid_out += n_class;
      log_rate += n_class;
    }
    return -memory.log_factorial[RowIndex(row)];
  }

  // The plain density for one class from its column, the reference form.
  double Likelihood(const double* row, const double* column) const {
    double likelihood = 1.0;
    column += first_row;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double y = row[j];
      if (Values::IsObserved(y)) {
        likelihood *= std::exp(y * std::log(column[j]) - column[j] -
                               LogFactorial(y));
      }
    }
    return likelihood;
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    std::fill(memory.observed, memory.observed + n_item * n_class, 0.0);
    std::fill(counts, counts + n_count_row() * n_class, 0.0);
  }

  // Per observed item: the weights into its observed weight and w y into
  // its row.
  template <std::size_t kCluster>
  void AddStatistics(const double* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double y = row[j];
      if (Values::IsObserved(y)) {
        if (kSkipsMissing || j == 0) {
          AddClassWeights<kCluster>(memory.observed + j * n_class, weight,
                                    n_class);
        }
        double* const sum = counts + j * n_class;
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          sum[c] += weight[c] * y;
        }
      }
    }
  }

  // rate = S / W per item and class (the weighted mean of its observed
  // counts), no rate below the item's floor; a class with no observed
  // weight on an item takes the item's mean.
  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    bool is_floored = false;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double* const sum = counts + j * n_class;
      const double* const observed =
          memory.observed + (kSkipsMissing ? j : 0) * n_class;
      for (std::size_t c = 0; c < n_class; ++c) {
        double& rate =
            block.colptr(static_cast<arma::uword>(c))[first_row + j];
        rate = observed[c] > 0.0 ? sum[c] / observed[c] : memory.item_mean[j];
        if (!(rate >= memory.floor[j])) {
          rate = memory.floor[j];
          is_floored = true;
        }
      }
    }
    if (n_item > 0) {
      *memory.is_floored = is_floored;
    }
  }

  void Update(std::size_t, double, arma::Mat<double>&) const {}

 private:
  std::size_t RowIndex(const double* row) const {
    return static_cast<std::size_t>(row - (values + first_value)) / stride;
  }

  std::size_t n_item;
  std::size_t first_row;
  PoissonItemsMemory memory;
  const double* values;
  std::size_t stride;
  std::size_t first_value;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_POISSON_ITEM_H_
