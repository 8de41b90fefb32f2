// A composite item kind: categorical items, then normal items, then count
// items, in one row of doubles per observation (the categorical codes as
// whole numbers, 0 for missing where answers may be missing; the normal
// values and the counts, NaN for missing). The parameter block of a class
// is the categorical block (sum of outcome counts rows), then the normal
// block, then the count block (one rate per item); the statistics are laid
// out the same way. The normal items are either independent within a class
// (model/normal_item.h: two rows per item) or have covariances
// (model/normal_covariance.h: item a holds a + 2 rows); the composite holds
// both kinds and one of them has no items. See model/item_kind.h for what
// each member must do.
//
// With no categorical items it is the latent profile model, with no normal
// items a model of categorical and count items: every loop over a part
// without items is then empty, so the one fitter serves them all.
#ifndef QUILLON_MODEL_MIXED_ITEMS_H_
#define QUILLON_MODEL_MIXED_ITEMS_H_

#include <cstddef>
#include <random>

#include "arma.h"
#include "model/categorical_item.h"
#include "model/item_kind.h"
#include "model/normal_covariance.h"
#include "model/normal_item.h"
#include "model/poisson_item.h"

namespace quillon {

// Answers: the categorical items' missing-value rule; Values: the normal
// and count items'.
template <typename Answers, typename Values>
class MixedItems {
 public:
  using Categorical = CategoricalItems<Answers>;
  using Normal = NormalItems<Values>;
  using Covariance = CovarianceNormalItems<Values>;
  using Count = PoissonItems<Values>;
  static constexpr bool kSkipsMissing =
      Answers::kSkipsMissing || Values::kSkipsMissing;
  static constexpr bool kUsesClassWeight = Categorical::kUsesClassWeight;
  static constexpr bool kScalesDensity = true;

  // `n_categorical_row`: the rows of the categorical block, where the
  // normal block starts. `class_sum`: n_class values of scratch for one
  // observation's class sums of log densities when the class count is not
  // fixed at compile time. Either `normal` or `covariance` has no items.
  MixedItems(const Categorical& categorical, const Normal& normal,
             const Covariance& covariance, const Count& count,
             std::size_t n_categorical_row, double* class_sum)
      : categorical(categorical),
        normal(normal),
        covariance(covariance),
        count(count),
        n_categorical_row(n_categorical_row),
        n_normal_row(normal.n_block_row() + covariance.n_block_row()),
        class_sum(class_sum) {}

  std::size_t n_value() const {
    return categorical.n_value() + n_normal() + count.n_value();
  }
  std::size_t n_count_row() const {
    return categorical.n_count_row() + normal.n_count_row() +
           covariance.n_count_row() + count.n_count_row();
  }
  std::size_t FreeParameterCount(std::size_t n_class) const {
    return categorical.FreeParameterCount(n_class) +
           normal.FreeParameterCount(n_class) +
           covariance.FreeParameterCount(n_class) +
           count.FreeParameterCount(n_class);
  }
  // An entry alone does not say which part of the block it is in, so the
  // entry-by-entry check refuses every one; the kind's fitter checks a
  // whole column instead (below).
  static constexpr bool IsAdmissible(double) { return false; }
  // Whether one class's column of the block, as SQUAREM extrapolated it,
  // may be kept: the categorical probabilities in [0, 1] (each item's still
  // sum to 1, the extrapolation being a combination of points where they
  // do), and each other part as its kind says.
  bool IsAdmissible(const double* column) const {
    for (std::size_t row = 0; row < n_categorical_row; ++row) {
      if (!Categorical::IsAdmissible(column[row])) {
        return false;
      }
    }
    return normal.IsAdmissible(column) && covariance.IsAdmissible(column) &&
           count.IsAdmissible(column);
  }

  // The categorical draw over the whole block (so a fixed number of uniform
  // draws, block rows x n_class), then the normal items' centres over their
  // rows (n_class more, where there are normal items), then the count
  // items' rates (count items x n_class more).
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    categorical.DrawStart(n_class, rng, block);
    if (normal.n_value() > 0) {
      normal.DrawStart(n_class, rng, block);
    } else if (covariance.n_value() > 0) {
      covariance.DrawStart(n_class, rng, block);
    }
    count.DrawStart(n_class, rng, block);
  }

  void LayOut(const arma::Mat<double>& block, double* laid_out) const {
    const std::size_t n_class = block.n_cols;
    categorical.LayOut(block, laid_out);
    normal.LayOut(block, laid_out + n_categorical_row * n_class);
    covariance.LayOut(block, laid_out + n_categorical_row * n_class);
    count.LayOut(block,
                 laid_out + (n_categorical_row + n_normal_row) * n_class);
  }

  // The categorical probabilities multiplied in plainly; the normal and
  // count densities as class sums of logarithms, multiplied in rescaled
  // (see NormalItems::MultiplyDensity), and the logarithm of the factor
  // left out returned.
  template <std::size_t kCluster>
  double MultiplyDensity(const double* row, const double* laid_out,
                         double* value, std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    categorical.template MultiplyDensity<kCluster>(row, laid_out, value,
                                                   n_class);
    constexpr std::size_t kLocal = kCluster == 0 ? 1 : kCluster;
    double local[kLocal];
    double* const sum = kCluster == 0 ? class_sum : local;
    QUILLON_UNROLL_CLASSES
    for (std::size_t c = 0; c < n_class; ++c) {
      sum[c] = 0.0;
    }
    const double* const continuous = row + categorical.n_value();
    const double* const normal_laid_out =
        laid_out + n_categorical_row * n_class;
    normal.template AddLogDensity<kCluster>(continuous, normal_laid_out, sum,
                                            n_class);
    covariance.template AddLogDensity<kCluster>(continuous, sum, n_class);
    const double common = count.template AddLogDensity<kCluster>(
        continuous + n_normal(), normal_laid_out + n_normal_row * n_class,
        sum, n_class);
    return MultiplyRescaled<kCluster>(sum, value, n_class) + common;
  }

  double Likelihood(const double* row, const double* column) const {
    const double* const continuous = row + categorical.n_value();
    return categorical.Likelihood(row, column) *
           normal.Likelihood(continuous, column) *
           covariance.Likelihood(continuous, column) *
           count.Likelihood(continuous + n_normal(), column);
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    categorical.BeginStatistics(counts, n_class);
    normal.BeginStatistics(NormalCounts(counts, n_class), n_class);
    covariance.BeginStatistics(NormalCounts(counts, n_class), n_class);
    count.BeginStatistics(CountCounts(counts, n_class), n_class);
  }

  template <std::size_t kCluster>
  void AddStatistics(const double* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    categorical.template AddStatistics<kCluster>(row, weight, counts,
                                                 n_class);
    const double* const continuous = row + categorical.n_value();
    normal.template AddStatistics<kCluster>(
        continuous, weight, NormalCounts(counts, n_class), n_class);
    covariance.template AddStatistics<kCluster>(
        continuous, weight, NormalCounts(counts, n_class), n_class);
    count.template AddStatistics<kCluster>(continuous + n_normal(), weight,
                                           CountCounts(counts, n_class),
                                           n_class);
  }

  // The categorical kind adds the whole statistics block into the whole
  // parameter block; the normal and count kinds then write their rows over.
  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    categorical.EndStatistics(counts, n_class, block);
    normal.EndStatistics(NormalCounts(counts, n_class), n_class, block);
    covariance.EndStatistics(NormalCounts(counts, n_class), n_class, block);
    count.EndStatistics(CountCounts(counts, n_class), n_class, block);
  }

  // The categorical rows over their denominators; the others are done.
  void Update(std::size_t c, double class_weight,
              arma::Mat<double>& block) const {
    if constexpr (Answers::kSkipsMissing) {
      categorical.Update(c, class_weight, block);
    } else {
      double* const column = block.colptr(static_cast<arma::uword>(c));
      for (std::size_t row = 0; row < n_categorical_row; ++row) {
        column[row] /= class_weight;
      }
    }
  }

  const Normal& normal_items() const { return normal; }

 private:
  std::size_t n_normal() const {
    return normal.n_value() + covariance.n_value();
  }
  template <typename Pointer>
  Pointer NormalCounts(Pointer counts, std::size_t n_class) const {
    return counts + categorical.n_count_row() * n_class;
  }
  template <typename Pointer>
  Pointer CountCounts(Pointer counts, std::size_t n_class) const {
    return counts + (categorical.n_count_row() + normal.n_count_row() +
                     covariance.n_count_row()) *
                        n_class;
  }

  Categorical categorical;
  Normal normal;
  Covariance covariance;
  Count count;
  std::size_t n_categorical_row;
  std::size_t n_normal_row;
  double* class_sum;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_MIXED_ITEMS_H_
