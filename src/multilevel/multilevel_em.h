// The nonparametric multilevel latent class model: people i in known groups
// j, every group in one of n_level group classes m (shares level_share[m]),
// every person in one of n_class classes x with P(x | m) by group class, and
// the answer probabilities P(y | x) the same in every group class. The
// likelihood of group j is
//   L_j = sum_m pi_m prod_{i in j} (sum_x P(x | m) f_ix)^{w_i},
// f_ix = prod_k P(y_ik | x) the items' density of person i (w_i the
// person's frequency weight), and the log-likelihood sum_j log L_j. The
// items are categorical, or categorical, normal and count items together
// (the mixed kind of model/mixed_items.h, with FitData::mixed set), whose
// items' parameters do not depend on the group class either.
// A group of hundreds of people has a product far below the smallest double,
// so each group's term is summed on the log scale.
//
// EM takes the posterior of m for every group, then the joint posterior of
// (m, x) for every person, P(m, x | data) = q_jm P(x | m) f_ix / a_im with
// a_im = sum_x P(x | m) f_ix, and updates the shares, P(x | m) and the
// items' parameters from them (the items' statistics and update are the
// item kind's, model/categorical_item.h or model/mixed_items.h). A start of
// the mixed kind is drawn as the mixed fitter draws one (random answer
// probabilities, k-means++ means, the items' own variances); one whose last
// M-step put a class variance on its floor (a class collapsed onto one
// value) is kept only where every start collapsed. Every start draws from a
// generator of its own seeded from the fit's seed, and the kept start is the
// one of the largest log-likelihood (the first of equal ones), so a seed
// gives the same fit on any number of threads. Each worker allocates its
// buffers once; an iteration allocates nothing.
#ifndef QUILLON_MULTILEVEL_MULTILEVEL_EM_H_
#define QUILLON_MULTILEVEL_MULTILEVEL_EM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/fit_inputs.h"
#include "model/span.h"
#include "model/worker_threads.h"

namespace quillon {

// The data: the answers (observation-major, int or one-byte codes, below 1
// missing), or with items.mixed set the rows of the mixed model's values
// (em/em_algorithm_mixed.h: n_outcomes then lists the categorical items and
// the rows of every normal and count item's parameters), n_cluster of
// `items` being the number of person classes; the group of every person
// (codes 0 to n_group - 1, every one used); n_level group classes.
struct MultilevelData {
  FitData items;
  Span<const int> group;
  std::size_t n_group = 0;
  std::size_t n_level = 1;
  // Whether any answer is missing (a code below 1; with the mixed kind, a
  // categorical code 0 or a NaN value).
  bool has_missing = false;
  // Group covariates of the group class shares: n_group x n_group_feature,
  // column-major, the first column the intercept (all 1). With two columns
  // or more the shares follow a multinomial logit,
  //   pi_m(z_j) = exp(g_m'z_j) / sum_m' exp(g_m''z_j),
  // group class 1 the reference (g_1 = 0). n_group_feature 0 or 1: one
  // share per group class for every group.
  Span<const double> group_features;
  std::size_t n_group_feature = 0;

  std::size_t n_class() const { return items.n_cluster; }
  // Person covariates: items.features beyond its intercept column.
  bool has_covariates() const { return items.n_feature >= 2; }
  std::size_t n_slope() const { return items.n_feature - 1; }
  // The size of the block of P(x | m): n_class x n_level probabilities, or
  // with covariates the coefficients of the multinomial logit
  //   P(x | m, z_i) = exp(a_xm + b_x'z_i) / sum_x' exp(a_x'm + b_x''z_i),
  // class 1 the reference (a_1m = 0, b_1 = 0): an (n_class - 1) x
  // (n_level + n_slope) matrix, column-major, the intercepts of the group
  // classes first, then the slopes, shared by the group classes.
  std::size_t n_level_block() const {
    return has_covariates() ? (n_class() - 1) * (n_level + n_slope())
                            : n_class() * n_level;
  }
  bool has_group_covariates() const { return n_group_feature >= 2; }
  // The size of the block of the group class shares: n_level shares, or
  // with group covariates the coefficients g (an (n_level - 1) x
  // n_group_feature matrix, column-major, the intercepts first).
  std::size_t n_share_block() const {
    return has_group_covariates() ? (n_level - 1) * n_group_feature : n_level;
  }
  // The parameters of one start, one block after another: the items'
  // parameters (sum(n_outcomes) x n_class, a column per class: the answer
  // probabilities, then with the mixed kind its normal and count rows), the
  // block of P(x | m) (n_level_block()) and the block of the group class
  // shares (n_share_block()).
  std::size_t n_parameter() const {
    return items.n_outcomes.sum() * n_class() + n_level_block() +
           n_share_block();
  }
};

// How the fit runs: max_iter EM steps at most (0 evaluates the first start),
// stopping when a step gains less than `tolerance`; n_rep starts on
// n_thread workers; `start`, when not empty, the parameters of the first
// start (MultilevelData::n_parameter() values, in that layout), the others
// drawn.
struct MultilevelControl {
  std::uint32_t max_iter = 1000;
  double tolerance = 1e-10;
  std::size_t n_rep = 1;
  std::size_t n_thread = 1;
  Span<const double> start;
};

// Where the fit writes: the kept start's parameters (n_parameter(), the
// layout above), the posterior of every group's class (n_group x n_level)
// and of every person's class (n_data x n_class), both column-major; every
// start's log-likelihood and iteration count (n_rep each).
struct MultilevelResults {
  Span<double> parameters;
  Span<double> group_posterior;
  Span<double> posterior;
  Span<double> ln_l_array;
  Span<double> n_iter_array;
  // Optional (empty: not written): every start's collapse, 1 where its
  // last M-step put a class variance on its floor, else 0.
  Span<double> collapsed_array = Span<double>();
};

struct MultilevelSummary {
  std::size_t best_rep = 0;
  double ln_l = 0.0;
  std::uint32_t n_iter = 0;
  bool converged = false;
  // Whether any start was drawn again after a failed attempt.
  bool restarted = false;
  // Whether the kept start collapsed: a class variance on its floor. Such a
  // start is kept only where every start that ended collapsed.
  bool kept_collapsed = false;
};

// The fit. `seed` gives every start's generator (one value each, from
// std::seed_seq over it); `should_stop` is asked by the calling thread
// between the workers' progress (see RunWorkers).
MultilevelSummary FitMultilevel(const MultilevelData& data,
                                const MultilevelControl& control,
                                const std::vector<std::uint32_t>& seed,
                                const MultilevelResults& results,
                                const StopCheck& should_stop = StopCheck());

}  // namespace quillon

#endif  // QUILLON_MULTILEVEL_MULTILEVEL_EM_H_
