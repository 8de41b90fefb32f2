// The normal (continuous) item kind: within a class, item j is normal with a
// mean and a variance of its own; the items are independent given the class
// (zero covariances). The variances either vary across classes or are equal
// (one pooled variance per item). See model/item_kind.h for what each member
// must do.
//
// Values are doubles, one per item and observation; NaN is a missing value,
// which leaves that observation's density and statistics for the item out
// (full information).
//
// Parameter block: two rows per item, its mean and its variance, item after
// item, starting at row `first_row` of each class's column (the rows before
// belong to the other kinds of a composite, model/mixed_items.h). With equal
// variances every class column holds the same variance, so the block has one
// shape for both options.
//
// Covariances among the items within a class are model/normal_covariance.h;
// this kind is the zero-covariance structure (mclust's EEI and VVI).
#ifndef QUILLON_MODEL_NORMAL_ITEM_H_
#define QUILLON_MODEL_NORMAL_ITEM_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>

#include "arma.h"
#include "model/item_kind.h"
#include "model/random_prob.h"

namespace quillon {

// The missing-value rules of the normal items: every value observed (no
// branch in the loops), or NaN missing.
struct AllValues {
  static constexpr bool kSkipsMissing = false;
  static bool IsObserved(double) { return true; }
};
struct SkipMissingValues {
  static constexpr bool kSkipsMissing = true;
  static bool IsObserved(double value) { return !std::isnan(value); }
};

// The k-means++ draw of n_class centres among the n_data rows (`stride`
// values apart, the n_item values from `first_value` on): the first a
// uniformly drawn observation, each next one drawn with probability in
// proportion to its squared distance (over the items both observed, each
// item scaled by its variance) to the nearest centre drawn so far.
// take(c, row) receives class c's centre. Consumes exactly n_class
// generator outputs; `distance` is n_data values of scratch.
template <typename Take>
void DrawCentres(std::size_t n_class, std::mt19937_64& rng, std::size_t n_item,
                 const double* item_variance, double* distance, const double* values, std::size_t n_data,
                 std::size_t stride, std::size_t first_value, Take take) {
  std::fill(distance, distance + n_data,
            std::numeric_limits<double>::infinity());
  for (std::size_t c = 0; c < n_class; ++c) {
    const double u = UniformDraw(rng);
    std::size_t pick = 0;
    double total = 0.0;
    if (c > 0) {
      for (std::size_t i = 0; i < n_data; ++i) {
        total += distance[i];
      }
    }
    if (c == 0 || !(total > 0.0) || !std::isfinite(total)) {
      pick = std::min(static_cast<std::size_t>(u * static_cast<double>(n_data)),
                      n_data - 1);
    } else {
      const double target = u * total;
      double running = 0.0;
      pick = n_data - 1;
      for (std::size_t i = 0; i < n_data; ++i) {
        running += distance[i];
        if (target < running) {
          pick = i;
          break;
        }
      }
    }
    const double* centre_row = values + pick * stride + first_value;
    take(c, centre_row);
    for (std::size_t i = 0; i < n_data; ++i) {
      const double* row = values + i * stride + first_value;
      double squared = 0.0;
      for (std::size_t j = 0; j < n_item; ++j) {
        const double d = row[j] - centre_row[j];
        // NaN on either side: the item does not count.
        if (!std::isnan(d)) {
          squared += d * d / item_variance[j];
        }
      }
      distance[i] = std::min(distance[i], squared);
    }
  }
}

// value[c] *= exp(sum[c] - m) for the classes, m the largest sum[c], which
// it returns: densities given as class sums of logarithms, multiplied in
// rescaled so that at least one factor is 1 (see NormalItems::
// MultiplyDensity).
template <std::size_t kCluster>
inline double MultiplyRescaled(const double* sum, double* value,
                               std::size_t any_count) {
  const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
  double largest = sum[0];
  QUILLON_UNROLL_CLASSES
  for (std::size_t c = 1; c < n_class; ++c) {
    largest = std::max(largest, sum[c]);
  }
  QUILLON_UNROLL_CLASSES
  for (std::size_t c = 0; c < n_class; ++c) {
    value[c] *= std::exp(sum[c] - largest);
  }
  return largest;
}

// What the normal items are made over, all of it the fitter's memory, sized
// once: nothing is allocated while fitting.
struct NormalItemsMemory {
  // Per item: the centre the statistics are taken around (the item's
  // observed mean), the item's own (ML) variance over the observed values,
  // and the variance floor, kVarianceFloor times that variance.
  const double* centre = nullptr;
  const double* item_variance = nullptr;
  const double* floor = nullptr;
  // n_item x n_class: each item's observed weight per class (the
  // statistics' denominators; without missing values only the first item's
  // row, which all share), and -log(2 pi variance) / 2 of each item and
  // class, which LayOut writes and the density reads.
  double* observed = nullptr;
  double* log_normaliser = nullptr;
  // n_class values: one observation's class sums of log densities when the
  // class count is not fixed at compile time.
  double* class_sum = nullptr;
  // n_data values, for the distances of the start draw.
  double* distance = nullptr;
  // Set by the M-step when it put some variance on its floor, cleared by
  // every M-step that did not.
  bool* is_floored = nullptr;
};

// Values is AllValues or SkipMissingValues.
template <typename Values>
class NormalItems {
 public:
  using Missing = Values;
  static constexpr bool kSkipsMissing = Values::kSkipsMissing;
  // The M-step divides by each item's observed weight per class, which the
  // kind keeps itself.
  static constexpr bool kUsesClassWeight = false;
  // The density is returned as a rescaled product and a logarithm (see
  // MultiplyDensity).
  static constexpr bool kScalesDensity = true;

  // The variance floor, relative to the item's own variance: a class
  // variance never goes below 1e-6 of it, that is its standard deviation
  // never below 1/1000 of the item's. A class collapsing onto one value
  // would otherwise drive its variance to 0 and the likelihood to infinity;
  // with the floor each density is at most 1000 / sqrt(2 pi variance_j),
  // so the likelihood is bounded. The factor is small enough that a fit of
  // real classes does not meet it (a class sd of a thousandth of the
  // item's needs classes about a thousand of their own sds apart, far beyond
  // any data where a mixture is in doubt, and values rounded to 1/100 of the
  // item's sd have a rounding sd of 1/350 of it); when the floor does bind,
  // the fit reports it (is_floored) so that the user can be told.
  static constexpr double kVarianceFloor = 1e-6;

  // `values` holds the rows of all observations, `stride` values per
  // observation, this kind's n_item values from `first_value` on; its block
  // rows start at `first_row`.
  NormalItems(std::size_t n_item, std::size_t first_row,
              const NormalItemsMemory& memory, bool is_equal_variance,
              const double* values = nullptr, std::size_t n_data = 0,
              std::size_t stride = 0, std::size_t first_value = 0)
      : n_item(n_item),
        first_row(first_row),
        memory(memory),
        is_equal_variance(is_equal_variance),
        values(values),
        n_data(n_data),
        stride(stride),
        first_value(first_value) {}

  std::size_t n_value() const { return n_item; }
  std::size_t n_block_row() const { return 2 * n_item; }
  // The weighted sums of the centred values and of their squares.
  std::size_t n_count_row() const { return 2 * n_item; }
  // A mean per item and class, and a variance per item and class (varying)
  // or per item (equal).
  std::size_t FreeParameterCount(std::size_t n_class) const {
    return n_item * n_class + (is_equal_variance ? n_item : n_item * n_class);
  }

  // Whether one class's column (the whole column; the kind's rows from
  // first_row on), as SQUAREM extrapolated it, may be kept: every mean
  // finite and every variance finite and on or above its item's floor, the
  // space the M-step keeps the variances in.
  bool IsAdmissible(const double* column) const {
    column += first_row;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double mean = column[2 * j];
      const double variance = column[2 * j + 1];
      if (!std::isfinite(mean) || !std::isfinite(variance) ||
          !(variance >= memory.floor[j])) {
        return false;
      }
    }
    return true;
  }

  // k-means++ centres (DrawCentres); each class's means are its centre's
  // values (the item's mean where the centre has none) and its variances
  // the items' own. Consumes exactly n_class generator outputs.
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    DrawCentres(n_class, rng, n_item, memory.item_variance,
                memory.distance, values, n_data, stride, first_value,
                [&](std::size_t c, const double* centre_row) {
                  double* column =
                      block.colptr(static_cast<arma::uword>(c)) + first_row;
                  for (std::size_t j = 0; j < n_item; ++j) {
                    const double x = centre_row[j];
                    column[2 * j] = std::isnan(x) ? memory.centre[j] : x;
                    column[2 * j + 1] = memory.item_variance[j];
                  }
                });
  }

  // Per item, the classes side by side: the means, then -1 / (2 variance);
  // and the log normalisers into the kind's memory.
  void LayOut(const arma::Mat<double>& block, double* laid_out) const {
    const std::size_t n_class = block.n_cols;
    for (std::size_t c = 0; c < n_class; ++c) {
      const double* column =
          block.colptr(static_cast<arma::uword>(c)) + first_row;
      for (std::size_t j = 0; j < n_item; ++j) {
        const double variance = column[2 * j + 1];
        laid_out[(2 * j) * n_class + c] = column[2 * j];
        laid_out[(2 * j + 1) * n_class + c] = -0.5 / variance;
        memory.log_normaliser[j * n_class + c] =
            -0.5 * std::log(kTwoPi * variance);
      }
    }
  }

  // The density of the observed items under each class as a rescaled
  // product: with s_c the sum over the observed items of the log densities
  // under class c and m the largest s_c, value[c] is multiplied by
  // exp(s_c - m) and m is returned, for the fitter to add to the
  // observation's log-likelihood. A product of plain densities would
  // underflow (or overflow) with many items or a value far from every
  // class; the rescaled one keeps the posterior exact and at least one
  // factor equal to 1. `laid_out` is this kind's part of the laid-out block.
  template <std::size_t kCluster>
  double MultiplyDensity(const double* row, const double* laid_out,
                         double* value, std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    constexpr std::size_t kLocal = kCluster == 0 ? 1 : kCluster;
    double local[kLocal];
    double* const sum = kCluster == 0 ? memory.class_sum : local;
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      sum[c] = 0.0;
    }
    AddLogDensity<kCluster>(row, laid_out, sum, n_class);
    return MultiplyRescaled<kCluster>(sum, value, n_class);
  }

  // Adds the log density of the observed items under class c to sum[c],
  // for every class (the part of MultiplyDensity a composite shares with
  // its other kinds, model/mixed_items.h).
  template <std::size_t kCluster>
  void AddLogDensity(const double* row, const double* laid_out, double* sum,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const double* log_normaliser = memory.log_normaliser;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double x = row[j];
      if (Values::IsObserved(x)) {
        const double* mean = laid_out;
        const double* half_precision = laid_out + n_class;
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          const double d = x - mean[c];
          sum[c] += d * d * half_precision[c] + log_normaliser[c];
        }
      }
      laid_out += 2 * n_class;
      log_normaliser += n_class;
    }
  }

  // The plain density for one class from its column (the whole column; the
  // kind's rows from first_row on), the reference form.
  double Likelihood(const double* row, const double* column) const {
    double likelihood = 1.0;
    column += first_row;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double x = row[j];
      if (Values::IsObserved(x)) {
        const double mean = column[2 * j];
        const double variance = column[2 * j + 1];
        const double d = x - mean;
        likelihood *= std::exp(-0.5 * d * d / variance) /
                      std::sqrt(kTwoPi * variance);
      }
    }
    return likelihood;
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    std::fill(memory.observed, memory.observed + n_item * n_class, 0.0);
    std::fill(counts, counts + n_count_row() * n_class, 0.0);
  }

  // Per item, with x its value less the item's centre: the weights into the
  // item's observed weight, w x into its first row and w x^2 into its second.
  template <std::size_t kCluster>
  void AddStatistics(const double* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double x = row[j];
      if (Values::IsObserved(x)) {
        const double centred = x - memory.centre[j];
        double* const first = counts + (2 * j) * n_class;
        double* const second = first + n_class;
        // With every value observed, every item's observed weight is the
        // class's weight: kept once, in the first item's row.
        if (kSkipsMissing || j == 0) {
          AddClassWeights<kCluster>(memory.observed + j * n_class, weight,
                                    n_class);
        }
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          const double term = weight[c] * centred;
          first[c] += term;
          second[c] += term * centred;
        }
      }
    }
  }

  // The whole M-step of the kind, as the pooled variance needs every class:
  // mean = centre + S1 / W and within-class sum of squares S2 - S1^2 / W per
  // item and class (W the observed weight), the variance that sum over W
  // (varying) or the sums of all classes over their total weight (equal),
  // and no variance below the item's floor. A class with no observed weight
  // on an item (possible only when its posterior underflows everywhere)
  // takes the item's own mean and variance.
  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    bool is_floored = false;
    for (std::size_t j = 0; j < n_item; ++j) {
      const double* const first = counts + (2 * j) * n_class;
      const double* const second = first + n_class;
      const double* const observed =
          memory.observed + (kSkipsMissing ? j : 0) * n_class;
      double pooled_square = 0.0;
      double pooled_weight = 0.0;
      for (std::size_t c = 0; c < n_class; ++c) {
        double* const column =
            block.colptr(static_cast<arma::uword>(c)) + first_row + 2 * j;
        const double weight = observed[c];
        if (!(weight > 0.0)) {
          column[0] = memory.centre[j];
          column[1] = memory.item_variance[j];
          continue;
        }
        const double shift = first[c] / weight;
        const double square = std::max(second[c] - first[c] * shift, 0.0);
        column[0] = memory.centre[j] + shift;
        column[1] = square / weight;
        pooled_square += square;
        pooled_weight += weight;
      }
      if (is_equal_variance && pooled_weight > 0.0) {
        const double pooled = pooled_square / pooled_weight;
        for (std::size_t c = 0; c < n_class; ++c) {
          block.colptr(static_cast<arma::uword>(c))[first_row + 2 * j + 1] =
              pooled;
        }
      }
      for (std::size_t c = 0; c < n_class; ++c) {
        double& variance =
            block.colptr(static_cast<arma::uword>(c))[first_row + 2 * j + 1];
        if (!(variance >= memory.floor[j])) {
          variance = memory.floor[j];
          is_floored = true;
        }
      }
    }
    if (n_item > 0) {
      *memory.is_floored = is_floored;
    }
  }

  // EndStatistics made the whole update.
  void Update(std::size_t, double, arma::Mat<double>&) const {}

 private:
  static constexpr double kTwoPi = 6.283185307179586476925286766559;

  std::size_t n_item;
  std::size_t first_row;
  NormalItemsMemory memory;
  bool is_equal_variance;
  const double* values;
  std::size_t n_data;
  std::size_t stride;
  std::size_t first_value;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_NORMAL_ITEM_H_
