// A composite item kind: categorical items followed by normal items, in one
// row of doubles per observation (the categorical codes as whole numbers,
// 0 for missing where answers may be missing; the normal values, NaN for
// missing). The parameter block of a class is the categorical block (sum of
// outcome counts rows) followed by the normal block (two rows per item);
// the statistics are laid out the same way. See model/item_kind.h for what
// each member must do.
//
// With no categorical items it is the latent profile model: every loop over
// the categorical part is then empty, so the one fitter serves both.
#ifndef QUILLON_MODEL_MIXED_ITEMS_H_
#define QUILLON_MODEL_MIXED_ITEMS_H_

#include <cstddef>
#include <random>

#include "arma.h"
#include "model/categorical_item.h"
#include "model/item_kind.h"
#include "model/normal_item.h"

namespace quillon {

// Answers: the categorical items' missing-value rule; Values: the normal
// items'.
template <typename Answers, typename Values>
class MixedItems {
 public:
  using Categorical = CategoricalItems<Answers>;
  using Normal = NormalItems<Values>;
  static constexpr bool kSkipsMissing =
      Answers::kSkipsMissing || Values::kSkipsMissing;
  static constexpr bool kUsesClassWeight = Categorical::kUsesClassWeight;
  static constexpr bool kScalesDensity = true;

  // `n_categorical_row`: the rows of the categorical block, where the
  // normal block starts (the normal items' first_row).
  MixedItems(const Categorical& categorical, const Normal& normal,
             std::size_t n_categorical_row)
      : categorical(categorical),
        normal(normal),
        n_categorical_row(n_categorical_row) {}

  std::size_t n_value() const {
    return categorical.n_value() + normal.n_value();
  }
  std::size_t n_count_row() const {
    return categorical.n_count_row() + normal.n_count_row();
  }
  std::size_t FreeParameterCount(std::size_t n_class) const {
    return categorical.FreeParameterCount(n_class) +
           normal.FreeParameterCount(n_class);
  }
  // Only the categorical entries are bounded, and an entry alone does not
  // say which part it is in: the fitters of this kind do not extrapolate.
  static constexpr bool IsAdmissible(double) { return false; }

  // The categorical draw over the whole block (so a fixed number of uniform
  // draws, block rows x n_class), then the normal items' centres over their
  // rows (n_class more).
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    categorical.DrawStart(n_class, rng, block);
    normal.DrawStart(n_class, rng, block);
  }

  void LayOut(const arma::Mat<double>& block, double* laid_out) const {
    categorical.LayOut(block, laid_out);
    normal.LayOut(block, laid_out + n_categorical_row * block.n_cols);
  }

  template <std::size_t kCluster>
  double MultiplyDensity(const double* row, const double* laid_out,
                         double* value, std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    categorical.template MultiplyDensity<kCluster>(row, laid_out, value,
                                                   n_class);
    return normal.template MultiplyDensity<kCluster>(
        row + categorical.n_value(), laid_out + n_categorical_row * n_class,
        value, n_class);
  }

  double Likelihood(const double* row, const double* column) const {
    return categorical.Likelihood(row, column) *
           normal.Likelihood(row + categorical.n_value(), column);
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    categorical.BeginStatistics(counts, n_class);
    normal.BeginStatistics(counts + categorical.n_count_row() * n_class,
                           n_class);
  }

  template <std::size_t kCluster>
  void AddStatistics(const double* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    categorical.template AddStatistics<kCluster>(row, weight, counts,
                                                 n_class);
    normal.template AddStatistics<kCluster>(
        row + categorical.n_value(), weight,
        counts + categorical.n_count_row() * n_class, n_class);
  }

  // The categorical kind adds the whole statistics block into the whole
  // parameter block; the normal kind then writes its rows over.
  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    categorical.EndStatistics(counts, n_class, block);
    normal.EndStatistics(counts + categorical.n_count_row() * n_class,
                         n_class, block);
  }

  // The categorical rows over their denominators; the normal rows are done.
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
  Categorical categorical;
  Normal normal;
  std::size_t n_categorical_row;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_MIXED_ITEMS_H_
