// The fitter of a model whose items are categorical, normal (continuous) and
// count (Poisson) items together, or normal alone (the latent profile
// model): the EM iteration, restarts and prior of EmAlgorithm, with the
// composite item kind of model/mixed_items.h over one row of doubles per
// observation.
#ifndef QUILLON_EM_EM_ALGORITHM_MIXED_H_
#define QUILLON_EM_EM_ALGORITHM_MIXED_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "arma.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_regress.h"
#include "model/fit_inputs.h"
#include "model/mixed_items.h"
#include "model/normal_item.h"
#include "model/span.h"

namespace quillon {

// The covariances among the normal items within a class: none (the items
// independent given the class), one matrix for all classes, or one per
// class.
enum class NormalCovariance { kZero, kEqual, kVarying };

// The values of a mixed model, viewed, never owned.
struct MixedValues {
  // Observation-major: the codes of the data's categorical items (as
  // doubles: 1 to n_outcomes[j], and 0 for a missing answer where missing
  // values are allowed), then the n_normal normal values, then the n_count
  // counts (NaN for missing where allowed).
  Span<const double> values;
  std::size_t n_normal;
  // One variance per normal item for all classes (true) or one per class.
  // With covariances it must agree with them: true with kEqual (mclust's
  // EEE), false with kVarying (VVV).
  bool is_equal_variance;
  std::size_t n_count = 0;
  NormalCovariance covariance = NormalCovariance::kZero;
};

// T: EmAlgorithm (one prior for all observations) or EmAlgorithmRegress
// (class membership on covariates, FitData::features).
// is_missing: whether values may be missing (then the categorical items
// skip codes of 0 and the normal items NaN; without, every value must be
// observed and the loops have no branch).
//
// FitData::n_outcomes lists the categorical items' outcome counts, then
// each normal item's rows in the parameter block (zero covariances: 2, its
// mean and variance; with covariances: k + 2 for the k-th normal item from
// 0, its mean and row k of the covariance matrix's lower triangle), then a
// 1 for every count item (its rate), so that the parameter block has
// n_outcomes.sum() rows per class, as the drivers size it.
// FitData::responses and compact_responses are not read.
//
// SQUAREM (set_accelerate) checks an extrapolated point class by class
// (MixedItems::IsAdmissible: probabilities in [0, 1], variances and rates on
// or above their floors, covariance matrices positive definite above the
// eigenvalue floor) and falls back to the plain EM step where it is not;
// the terms the E-step reads besides the block (log variances, Cholesky
// factors, log rates) are made from the block by every E-step's LayOut, so
// an extrapolated or restored block needs nothing else. With covariates
// (EmAlgorithmRegress) it takes plain EM steps, as T does.
template <typename T, bool is_missing>
class EmAlgorithmMixedTemplate : public T {
 public:
  using typename T::Prior;
  using Items = std::conditional_t<
      is_missing, MixedItems<SkipMissingAnswers, SkipMissingValues>,
      MixedItems<AllAnswers, AllValues>>;

  // Throws std::invalid_argument where the values do not fit the data: the
  // wrong count, a categorical code out of range, an infinite normal value,
  // a NaN without is_missing, a normal item with no observed value or with
  // no spread (every observed value equal), a count below 0, fractional or
  // infinite, a count item with no observed value or only zeros, or
  // variances that disagree with the covariances.
  EmAlgorithmMixedTemplate(const FitData& data, const MixedValues& values,
                           Span<const double> initial_prob,
                           const FitControl& control, FitResults outputs,
                           Span<double> ln_l_per_data = Span<double>());
  ~EmAlgorithmMixedTemplate() override;

  // Whether the last M-step put some class variance on its floor
  // (NormalItems::kVarianceFloor): the fit is then doubtful, a class
  // having collapsed onto (nearly) one value.
  bool get_is_variance_floored() const { return is_floored; }
  // Each normal item's floor (n_normal values); with covariances, the floor
  // of the eigenvalues, which are of the matrix scaled to the items' own
  // variances, is kVarianceFloor times those variances on its diagonal.
  const std::vector<double>& get_variance_floor() const { return floor; }
  // Whether the last M-step put some class's rate on its floor
  // (PoissonItems::kRateFloor): some class counts (almost) only zeros on a
  // count item.
  bool get_is_rate_floored() const { return is_rate_floored; }
  // Each count item's rate floor (n_count values).
  const std::vector<double>& get_rate_floor() const { return rate_floor; }
  // How many missing-value patterns the normal items with covariances have
  // (1 without missing values; 0 without covariances).
  std::size_t get_n_pattern() const { return pattern_n_observed.size(); }
  // The item kind over the fitter's values and memory.
  Items items() const;
  // The density of observation i's values under class c at the current
  // parameters, in its plain (not rescaled) reference form.
  double ClassDensity(std::size_t data_index, std::size_t cluster_index) const;
  // Starting parameters drawn from `rng` into `block` (n_outcomes.sum() x
  // n_cluster): the kind's DrawStart, as a restart draws them.
  void DrawStart(std::mt19937_64& rng, arma::Mat<double>& block) const;

 protected:
  void Reset() override;
  void RunEStep() override;
  void WeightedSumProb() override;
  void NormalWeightedSumProb(std::size_t cluster_index) override;
  bool IsAdmissibleStep(const double* params) const override;

 private:
  // The patterns of observed normal items, for the items with covariances.
  void FindPatterns();

  MixedValues mixed;
  std::size_t n_categorical;
  std::size_t n_categorical_row;
  std::size_t n_normal_row;
  bool has_covariance;
  std::vector<double> centre;
  std::vector<double> item_variance;
  std::vector<double> floor;
  std::vector<double> count_mean;
  std::vector<double> rate_floor;
  std::vector<double> log_factorial;
  std::vector<std::uint32_t> pattern_of_row;
  std::vector<std::uint32_t> pattern_item;
  std::vector<std::uint32_t> pattern_n_observed;
  std::vector<std::size_t> pattern_offset;
  // The item kinds' scratch, which their const members write (as the
  // categorical kind writes its answered weights): see NormalItemsMemory,
  // CovarianceItemsMemory and PoissonItemsMemory.
  mutable std::vector<double> observed;
  mutable std::vector<double> log_normaliser;
  mutable std::vector<double> class_sum;
  mutable std::vector<double> distance;
  mutable std::vector<double> answered;
  mutable std::vector<double> pattern_cache;
  mutable std::vector<double> class_mean;
  mutable std::vector<double> class_covariance;
  mutable std::vector<double> work;
  mutable std::vector<double> count_observed;
  mutable std::vector<double> log_rate;
  mutable bool is_floored = false;
  mutable bool is_rate_floored = false;
};

extern template class EmAlgorithmMixedTemplate<EmAlgorithm, false>;
extern template class EmAlgorithmMixedTemplate<EmAlgorithm, true>;
extern template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, false>;
extern template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, true>;

// Without and with covariates.
template <bool is_missing>
using EmAlgorithmMixed = EmAlgorithmMixedTemplate<EmAlgorithm, is_missing>;
template <bool is_missing>
using EmAlgorithmMixedRegress =
    EmAlgorithmMixedTemplate<EmAlgorithmRegress, is_missing>;

}  // namespace quillon

#endif  // QUILLON_EM_EM_ALGORITHM_MIXED_H_
