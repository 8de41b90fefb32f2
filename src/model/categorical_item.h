// The categorical item kind: item j takes one of n_outcomes[j] outcomes,
// coded 1 to n_outcomes[j], with a probability per outcome and class. See
// model/item_kind.h for what each member must do.
#ifndef QUILLON_MODEL_CATEGORICAL_ITEM_H_
#define QUILLON_MODEL_CATEGORICAL_ITEM_H_

#include <algorithm>
#include <cstddef>
#include <random>

#include "arma.h"
#include "model/item_kind.h"
#include "model/random_prob.h"
#include "model/span.h"

namespace quillon {

// Answers is the missing-value rule: AllAnswers (every code 1 to
// n_outcomes[j]) or SkipMissingAnswers (codes below 1 missing). The
// parameter block of a class is its column of outcome probabilities, item
// after item (sum of n_outcomes rows). With missing answers each item has a
// denominator of its own, the weight of the observations that answered it:
// entry j * n_class + c of `answered` (n_class x n_category, column-major),
// memory of the fitter's that the kind is made over.
template <typename Answers>
class CategoricalItems {
 public:
  using Missing = Answers;
  static constexpr bool kSkipsMissing = Answers::kSkipsMissing;
  // Without missing answers every item's outcomes of class c share one
  // denominator, the class's weight.
  static constexpr bool kUsesClassWeight = !kSkipsMissing;

  explicit CategoricalItems(Span<const std::size_t> n_outcomes,
                            double* answered = nullptr)
      : n_outcomes(n_outcomes), answered(answered) {}

  std::size_t n_value() const { return n_outcomes.size(); }
  std::size_t n_count_row() const {
    std::size_t n_row = 0;
    for (std::size_t n_outcome : n_outcomes) {
      n_row += n_outcome;
    }
    return n_row;
  }
  std::size_t FreeParameterCount(std::size_t n_class) const {
    std::size_t n_free = 0;
    for (std::size_t n_outcome : n_outcomes) {
      n_free += n_outcome - 1;
    }
    return n_free * n_class;
  }
  static constexpr bool IsAdmissible(double value) {
    return value >= 0.0 && value <= 1.0;
  }
  // Uniform draws in storage order, each item's block of each column then
  // normalised (RandomProb).
  void DrawStart(std::size_t n_class, std::mt19937_64& rng,
                 arma::Mat<double>& block) const {
    RandomProb(n_outcomes, n_class, rng, block);
  }

  // The probabilities with the classes of one outcome side by side.
  void LayOut(const arma::Mat<double>& block, double* laid_out) const {
    const std::size_t n_class = block.n_cols;
    const std::size_t n_prob = block.n_rows;
    for (std::size_t c = 0; c < n_class; ++c) {
      const double* column = block.colptr(static_cast<arma::uword>(c));
      for (std::size_t row = 0; row < n_prob; ++row) {
        laid_out[row * n_class + c] = column[row];
      }
    }
  }

  // The product over the items, in order, of the probability of the
  // observed outcome.
  template <std::size_t kCluster, typename Code>
  void MultiplyDensity(const Code* row, const double* laid_out, double* value,
                       std::size_t any_count) const {
    // The count a constant where it is one, before the loops are inlined
    // into the caller's, so that they unroll as the caller's do.
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const std::size_t n_category = n_outcomes.size();
    const double* block = laid_out;
    for (std::size_t j = 0; j < n_category; ++j) {
      const int y = row[j];
      if (Answers::IsObserved(y)) {
        const double* outcome = block + (y - 1) * n_class;
        QUILLON_UNROLL_CLASSES
        for (std::size_t c = 0; c < n_class; ++c) {
          value[c] *= outcome[c];
        }
      }
      block += n_outcomes[j] * n_class;
    }
  }

  // The same product for one class from its column, starting from 1.
  template <typename Code>
  double Likelihood(const Code* row, const double* column) const {
    double likelihood = 1.0;
    for (std::size_t n_outcome : n_outcomes) {
      // Codes may be stored as doubles (the rows of a mixed model).
      const int y = static_cast<int>(*row);
      if constexpr (kSkipsMissing) {
        if (Answers::IsObserved(y)) {
          likelihood *= column[y - 1];
        }
      } else {
        likelihood *= column[y - 1];
      }
      ++row;
      column += n_outcome;
    }
    return likelihood;
  }

  void BeginStatistics(double* counts, std::size_t n_class) const {
    if constexpr (kSkipsMissing) {
      std::fill(answered, answered + n_outcomes.size() * n_class, 0.0);
    }
    std::fill(counts, counts + n_count_row() * n_class, 0.0);
  }

  // The weights go to the row of every outcome observed, and with missing
  // answers to the answered weight of the item.
  template <std::size_t kCluster, typename Code>
  void AddStatistics(const Code* row, const double* weight, double* counts,
                     std::size_t any_count) const {
    const std::size_t n_class = kCluster == 0 ? any_count : kCluster;
    const std::size_t n_category = n_outcomes.size();
    double* block = counts;
    for (std::size_t j = 0; j < n_category; ++j) {
      const int y = row[j];
      if (Answers::IsObserved(y)) {
        AddClassWeights<kCluster>(block + (y - 1) * n_class, weight, n_class);
        if constexpr (kSkipsMissing) {
          AddClassWeights<kCluster>(answered + j * n_class, weight, n_class);
        }
      }
      block += n_outcomes[j] * n_class;
    }
  }

  void EndStatistics(const double* counts, std::size_t n_class,
                     arma::Mat<double>& block) const {
    const std::size_t n_prob = block.n_rows;
    for (std::size_t c = 0; c < n_class; ++c) {
      double* const column = block.colptr(static_cast<arma::uword>(c));
      for (std::size_t row = 0; row < n_prob; ++row) {
        column[row] += counts[row * n_class + c];
      }
    }
  }

  // Counts over their denominator: the class's weight, or with missing
  // answers each item's answered weight (class_weight unused). An item
  // nobody answered has an answered weight of 0 and leaves 0 / 0 = NaN in
  // its block; the density never reads that block, so the fit goes on as if
  // the item did not exist.
  void Update(std::size_t c, double class_weight,
              arma::Mat<double>& block) const {
    if constexpr (kSkipsMissing) {
      const std::size_t n_class = block.n_cols;
      double* entry = block.colptr(static_cast<arma::uword>(c));
      for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
        const double normaliser = answered[j * n_class + c];
        for (std::size_t k = 0; k < n_outcomes[j]; ++k) {
          entry[k] /= normaliser;
        }
        entry += n_outcomes[j];
      }
    } else {
      block.col(static_cast<arma::uword>(c)) /= class_weight;
    }
  }

 private:
  Span<const std::size_t> n_outcomes;
  double* answered;
};

}  // namespace quillon

#endif  // QUILLON_MODEL_CATEGORICAL_ITEM_H_
