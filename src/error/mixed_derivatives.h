// The per-row scores and the observed information of a latent class model
// with categorical, continuous (normal) and count (Poisson) items, in an
// unconstrained parametrisation whose layout the caller gives: the
// multinomial-logit prior's coefficients, the free answers' log ratios to a
// reference answer, the means, the log variances (or the log diagonal and
// the entries below it of each class's Cholesky factor L, Sigma = L L') and
// the log rates.
//
// A row's log-likelihood is l_i = log sum_k exp(t_ik), t_ik the log prior of
// class k plus the log densities of the row's items in class k. Each t_ik is
// a sum of blocks, each depending on a few parameters only, so with pi_ik
// the posterior
//   grad l_i    = sum_k pi_ik grad t_ik                        (the score)
//   hessian l_i = sum_k pi_ik (hessian t_ik + grad t_ik grad t_ik')
//                 - grad l_i grad l_i'
// (Louis' identity), with hessian t_ik block-diagonal beside the prior's.
// Both hold at any point, not only at a maximum: the weighted outer product
// of the scores is subtracted as it is, so at smoothed probabilities, where
// the scores do not sum to zero, the hessian is the full one.
#ifndef QUILLON_ERROR_MIXED_DERIVATIVES_H_
#define QUILLON_ERROR_MIXED_DERIVATIVES_H_

#include <cstddef>
#include <vector>

#include "arma.h"
#include "model/span.h"

namespace quillon {

// Where a categorical answer's probability sits among the parameters.
// A free answer holds its parameter's position (0 or more); the reference
// answer (log ratio 0) and a held answer, whose probability stays at its
// value wherever the parameters move, hold these.
constexpr int kReferenceAnswer = -1;
constexpr int kHeldAnswer = -2;

// The data and the parameter layout. Every matrix is column-major; every
// position is a 0-based index into the parameter vector. Nothing is
// checked here: the caller makes the sizes agree and the positions lie
// below n_parameter (the R host does, once).
struct MixedLayout {
  std::size_t n_row = 0;
  std::size_t n_class = 0;
  std::size_t n_parameter = 0;
  // n_row positive weights of the log-likelihood's rows.
  Span<const double> weights;

  // The prior: features n_row x n_feature and the positions of its
  // coefficients, n_feature x (n_class - 1) (class 1 the reference).
  std::size_t n_feature = 0;
  Span<const double> features;
  Span<const int> prior_index;

  // Categorical items: codes n_item x n_row (1 to n_answers[j]; below 1
  // missing), and, item by item, class by class, answer by answer, each
  // answer's position (or kReferenceAnswer, kHeldAnswer) and probability.
  // A class of an item has either one reference and at least one free
  // answer beside its held ones, or only held answers.
  std::size_t n_item = 0;
  Span<const int> responses;
  Span<const int> n_answers;
  Span<const int> answer_index;
  Span<const double> answer_value;

  // Normal items: values n_row x n_value (NaN missing); mean_index
  // n_class x n_value. Without full_covariance, spread_index is
  // n_class x n_value, the log variances (classes may share a position);
  // with it, n_class x (n_value + n_value (n_value - 1) / 2), the logs of
  // L's diagonal and then L's entries below it, column by column.
  std::size_t n_value = 0;
  Span<const double> values;
  bool full_covariance = false;
  Span<const int> mean_index;
  Span<const int> spread_index;

  // Count items: counts n_row x n_count (NaN missing); rate_index
  // n_class x n_count, the log rates.
  std::size_t n_count = 0;
  Span<const double> counts;
  Span<const int> rate_index;
};

class MixedDerivatives {
 public:
  // Views the layout's arrays (the caller keeps them alive) and groups the
  // rows by their pattern of observed normal items, once.
  explicit MixedDerivatives(const MixedLayout& layout);

  // At the parameters `theta` (n_parameter): `scores` (n_row x
  // n_parameter, column-major, unweighted) and `information`
  // (n_parameter x n_parameter), minus the hessian of the weighted
  // log-likelihood sum_i w_i l_i. A covariance factor with a
  // non-positive-definite observed block gives NaN.
  void Calc(Span<const double> theta, Span<double> scores,
            Span<double> information) const;

  // The log-likelihood l_i of every row at `theta` (n_row values).
  arma::vec RowLogLikelihood(Span<const double> theta) const;

 private:
  // Rows of the same observed normal items, for the full covariance.
  struct Pattern {
    std::vector<arma::uword> rows;
    arma::uvec items;
    arma::mat x;  // items x rows
  };

  // t_ik (n_row x n_class) at theta.
  arma::mat ClassTerms(Span<const double> theta, arma::mat& prior) const;
  // Adds the multivariate normal log density of class k's factor to
  // `column` (n_row).
  void AddNormalDensity(Span<const double> theta, std::size_t k,
                        double* column) const;

  MixedLayout layout_;
  std::vector<std::size_t> answer_offset_;  // item j's first entry
  std::vector<Pattern> patterns_;
  // Class by class, the positions that t_ik moves with (sorted, unique),
  // and where each position sits among them (-1 where not).
  std::vector<arma::uvec> columns_;
  std::vector<std::vector<int>> local_;
};

}  // namespace quillon

#endif  // QUILLON_ERROR_MIXED_DERIVATIVES_H_
