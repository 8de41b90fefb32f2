// The mixed categorical, normal and count fitter: its checks of the values,
// the memory of its item kinds, and the steps that read the items.
#include "em/em_algorithm_mixed.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace quillon {

namespace {

// Covariances are modelled only when the mode is not kZero and there is at least one normal item;
// with no normal items the diagonal layout applies.
bool HasCovariance(const MixedValues& values) {
  return values.covariance != NormalCovariance::kZero && values.n_normal > 0;
}

// The rows of the normal block in a class's column.
std::size_t NormalRowCount(const MixedValues& values) {
  const std::size_t p = values.n_normal;
  // With covariance each class holds p means and the p(p+1)/2 entries of the lower triangle,
  // otherwise a mean and a variance per item: for p = 3 that is 3 + 6 = 9 rows against 6.
  return HasCovariance(values) ? p + p * (p + 1) / 2 : 2 * p;
}

// The categorical items of FitData::n_outcomes: all but the last n_normal +
// n_count entries, which must be the normal items' rows and a 1 per count
// item.
std::size_t CategoricalCount(const FitData& data, const MixedValues& values) {
  // The normal and count items sit at the end of n_outcomes, so fewer entries than n_normal +
  // n_count cannot be split.
  const std::size_t n_tail = values.n_normal + values.n_count;
  if (n_tail > data.n_outcomes.size()) {
    throw std::invalid_argument(
        "n_outcomes must list the categorical items, then the rows of each "
        "normal item and a 1 for each count item");
  }
  // kEqual needs is_equal_variance, and kVarying, below, needs it false; kZero accepts either.
  if (values.covariance == NormalCovariance::kEqual &&
      !values.is_equal_variance) {
    throw std::invalid_argument(
        "equal covariances need equal variances (one matrix for all classes)");
  }
  if (values.covariance == NormalCovariance::kVarying &&
      values.is_equal_variance) {
    throw std::invalid_argument(
        "varying covariances need varying variances (one matrix per class)");
  }
  const std::size_t n_categorical = data.n_outcomes.size() - n_tail;
  for (std::size_t k = 0; k < values.n_normal; ++k) {
    // Item k's rows are its mean plus the k + 1 entries of row k of the lower triangle. For p = 3
    // these are 2, 3 and 4, summing to the 9 rows NormalRowCount gives.
    const std::size_t rows = HasCovariance(values) ? k + 2 : 2;
    if (data.n_outcomes[n_categorical + k] != rows) {
      throw std::invalid_argument(
          HasCovariance(values)
              ? "n_outcomes must hold k + 2 (the mean and row k of the "
                "covariance matrix) for the k-th normal item from 0"
              : "n_outcomes must hold 2 (mean and variance) for each normal "
                "item");
    }
  }
  // Each count item has a single rate row.
  for (std::size_t k = 0; k < values.n_count; ++k) {
    if (data.n_outcomes[n_categorical + values.n_normal + k] != 1) {
      throw std::invalid_argument(
          "n_outcomes must hold 1 (the rate) for each count item");
    }
  }
  return n_categorical;
}

}  // namespace

// CategoricalCount checks the n_outcomes layout and throws before any buffer is sized from it.
// observed keeps at least n_cluster slots even with no normal items, and log_factorial stays empty
// when there are no count items.
template <typename T, bool is_missing>
EmAlgorithmMixedTemplate<T, is_missing>::EmAlgorithmMixedTemplate(const FitData& data,
                                               const MixedValues& values,
                                               Span<const double> initial_prob,
                                               const FitControl& control,
                                               FitResults outputs,
                                               Span<double> ln_l_per_data)
    : T(data, initial_prob, control, outputs, ln_l_per_data),
      mixed(values),
      n_categorical(CategoricalCount(data, values)),
      n_categorical_row(this->n_outcomes.sum() - NormalRowCount(values) -
                        values.n_count),
      n_normal_row(NormalRowCount(values)),
      has_covariance(HasCovariance(values)),
      centre(values.n_normal, 0.0),
      item_variance(values.n_normal, 0.0),
      floor(values.n_normal, 0.0),
      count_mean(values.n_count, 0.0),
      rate_floor(values.n_count, 0.0),
      log_factorial(values.n_count > 0 ? this->n_data : 0, 0.0),
      observed(std::max<std::size_t>(values.n_normal, 1) * this->n_cluster,
               0.0),
      log_normaliser(values.n_normal * this->n_cluster, 0.0),
      class_sum(this->n_cluster, 0.0),
      distance(this->n_data, 0.0),
      answered(n_categorical * this->n_cluster, 0.0),
      count_observed(values.n_count * this->n_cluster, 0.0),
      log_rate(values.n_count * this->n_cluster, 0.0) {
  const std::size_t n_value = n_categorical + mixed.n_normal + mixed.n_count;
  // Each observation is one row of n_value doubles: the categorical codes, then the normal values,
  // then the counts.
  if (mixed.values.size() != this->n_data * n_value) {
    throw std::invalid_argument(
        "the values must hold one row of categorical codes, normal values "
        "and counts per observation");
  }
  const double* const rows = mixed.values.data();
  // Under is_missing a code of 0 is accepted besides 1 to n_outcomes[j]. The negated test also
  // rejects NaN and fractional codes such as 2.5.
  const double lowest = is_missing ? 0.0 : 1.0;
  for (std::size_t i = 0; i < this->n_data; ++i) {
    const double* row = rows + i * n_value;
    for (std::size_t j = 0; j < n_categorical; ++j) {
      const double code = row[j];
      if (!(code >= lowest && code <= static_cast<double>(this->n_outcomes[j]) &&
            code == std::floor(code))) {
        throw std::invalid_argument("categorical item " + std::to_string(j) +
                                    " has a code out of range");
      }
    }
  }
  auto weight_of = [&](std::size_t i) {
    // Unweighted fits count each observation as 1.
    return this->is_weighted() ? this->weights[i] : 1.0;
  };
  // Each normal item's centre and own variance over its observed values,
  // weighted as the fit weighs them (two passes: the mean, then the squares
  // around it).
  for (std::size_t k = 0; k < mixed.n_normal; ++k) {
    const std::size_t j = n_categorical + k;
    double total = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < this->n_data; ++i) {
      const double x = rows[i * n_value + j];
      // Infinities are always rejected, while NaN is allowed only under is_missing, where it is
      // skipped.
      if (std::isinf(x) || (!is_missing && std::isnan(x))) {
        throw std::invalid_argument(
            "normal item " + std::to_string(k) +
            (std::isinf(x) ? " has an infinite value" : " has a missing value"));
      }
      if (!std::isnan(x)) {
        total += weight_of(i);
        sum += weight_of(i) * x;
      }
    }
    // The negated test also catches a NaN total; it fails when every value is missing or every
    // observed weight is 0.
    if (!(total > 0.0)) {
      throw std::invalid_argument("normal item " + std::to_string(k) +
                                  " has no observed value");
    }
    centre[k] = sum / total;
    double square = 0.0;
    for (std::size_t i = 0; i < this->n_data; ++i) {
      const double x = rows[i * n_value + j];
      if (!std::isnan(x)) {
        square += weight_of(i) * (x - centre[k]) * (x - centre[k]);
      }
    }
    // The variance divides by the total weight, not by total minus 1: values 1 and 3 with weight 1
    // give centre 2 and variance 1.
    item_variance[k] = square / total;
    // A constant item would make the floor 0. The floor scales kVarianceFloor by each item's own
    // spread.
    if (!(item_variance[k] > 0.0)) {
      throw std::invalid_argument("normal item " + std::to_string(k) +
                                  " has the same value everywhere");
    }
    floor[k] = Items::Normal::kVarianceFloor * item_variance[k];
  }
  // Each count item's mean over its observed counts, weighted, and each
  // observation's sum of log(y!).
  for (std::size_t k = 0; k < mixed.n_count; ++k) {
    const std::size_t j = n_categorical + mixed.n_normal + k;
    double total = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < this->n_data; ++i) {
      const double y = rows[i * n_value + j];
      // A NaN count adds no weight and adds nothing to that row's log-factorial.
      if (std::isnan(y)) {
        if (!is_missing) {
          throw std::invalid_argument("count item " + std::to_string(k) +
                                      " has a missing value");
        }
        continue;
      }
      // NaN was handled above; this rejects negatives, infinities and fractions such as 1.5.
      if (!(y >= 0.0) || std::isinf(y) || y != std::floor(y)) {
        throw std::invalid_argument(
            "count item " + std::to_string(k) +
            " has a count that is not a whole number of 0 or more");
      }
      total += weight_of(i);
      sum += weight_of(i) * y;
      // Sums log(y!) over the row's count items, so each row holds one total for all of them.
      log_factorial[i] += LogFactorial(y);
    }
    if (!(total > 0.0)) {
      throw std::invalid_argument("count item " + std::to_string(k) +
                                  " has no observed value");
    }
    count_mean[k] = sum / total;
    // Counts are non-negative, so a zero mean means every observed count is 0, which would make
    // the rate floor 0.
    if (!(count_mean[k] > 0.0)) {
      throw std::invalid_argument("count item " + std::to_string(k) +
                                  " has only zeros");
    }
    rate_floor[k] = Items::Count::kRateFloor * count_mean[k];
  }
  // The missingness patterns and the covariance buffers are built only for the full-covariance
  // kind.
  if (has_covariance) {
    FindPatterns();
  }
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::FindPatterns() {
  using Covariance = typename Items::Covariance;
  const std::size_t p = mixed.n_normal;
  const std::size_t n_value = n_categorical + mixed.n_normal + mixed.n_count;
  // The pointer starts at the first normal column, so index a is normal item a within a row.
  const double* const rows = mixed.values.data() + n_categorical;
  // Patterns in the order of their first observation; without missing
  // values only the one with every item.
  std::map<std::vector<bool>, std::uint32_t> index;
  std::vector<bool> is_observed(p, true);
  if (is_missing) {
    pattern_of_row.resize(this->n_data);
  }
  // Without missing values NaN was rejected above, so row 0 gives the single all-observed pattern
  // and pattern_of_row stays empty.
  for (std::size_t i = 0; i < (is_missing ? this->n_data : 1); ++i) {
    for (std::size_t a = 0; a < p; ++a) {
      is_observed[a] = !std::isnan(rows[i * n_value + a]);
    }
    // emplace inserts only an unseen pattern, and the index it gets is the count of patterns so
    // far, which numbers patterns by first appearance.
    const auto found = index.emplace(
        is_observed, static_cast<std::uint32_t>(pattern_n_observed.size()));
    if (found.second) {
      std::uint32_t n_o = 0;
      for (std::size_t a = 0; a < p; ++a) {
        if (is_observed[a]) {
          // Each pattern adds p entries, observed items first and then missing ones: {observed,
          // missing, observed} for p = 3 gives 0, 2, 1 with n_o = 2.
          pattern_item.push_back(static_cast<std::uint32_t>(a));
          ++n_o;
        }
      }
      for (std::size_t a = 0; a < p; ++a) {
        if (!is_observed[a]) {
          pattern_item.push_back(static_cast<std::uint32_t>(a));
        }
      }
      pattern_n_observed.push_back(n_o);
    }
    if (is_missing) {
      // found.first points at the stored entry whether or not it was just inserted.
      pattern_of_row[i] = found.first->second;
    }
  }
  std::size_t offset = 0;
  for (const std::uint32_t n_o : pattern_n_observed) {
    pattern_offset.push_back(offset);
    // Each pattern owns n_cluster consecutive caches of CacheSize(p, n_o) doubles, and
    // pattern_offset marks where its block starts.
    offset += this->n_cluster * Covariance::CacheSize(p, n_o);
  }
  pattern_cache.assign(offset, 0.0);
  class_mean.assign(this->n_cluster * p, 0.0);
  class_covariance.assign(this->n_cluster * p * p, 0.0);
  work.assign(Covariance::WorkSize(p), 0.0);
}

template <typename T, bool is_missing>
EmAlgorithmMixedTemplate<T, is_missing>::~EmAlgorithmMixedTemplate() = default;

template <typename T, bool is_missing>
typename EmAlgorithmMixedTemplate<T, is_missing>::Items
EmAlgorithmMixedTemplate<T, is_missing>::items() const {
  // Builds a fresh set of views on each call. They point into this object's vectors, which stay
  // valid while the object lives and nothing resizes them.
  const std::size_t n_value = n_categorical + mixed.n_normal + mixed.n_count;
  const double* const rows = mixed.values.data();
  NormalItemsMemory memory;
  memory.centre = centre.data();
  memory.item_variance = item_variance.data();
  memory.floor = floor.data();
  memory.observed = observed.data();
  memory.log_normaliser = log_normaliser.data();
  memory.class_sum = class_sum.data();
  memory.distance = distance.data();
  memory.is_floored = &is_floored;
  CovarianceItemsMemory covariance;
  covariance.centre = centre.data();
  covariance.item_variance = item_variance.data();
  covariance.pattern_of_row =
      pattern_of_row.empty() ? nullptr : pattern_of_row.data();
  covariance.pattern_item = pattern_item.data();
  covariance.pattern_n_observed = pattern_n_observed.data();
  covariance.pattern_offset = pattern_offset.data();
  covariance.n_pattern = pattern_n_observed.size();
  covariance.cache = pattern_cache.data();
  covariance.mean = class_mean.data();
  covariance.covariance = class_covariance.data();
  covariance.observed = observed.data();
  covariance.work = work.data();
  covariance.distance = distance.data();
  covariance.is_floored = &is_floored;
  PoissonItemsMemory count;
  count.item_mean = count_mean.data();
  count.floor = rate_floor.data();
  count.log_factorial = log_factorial.data();
  count.observed = count_observed.data();
  count.log_rate = log_rate.data();
  count.is_floored = &is_rate_floored;
  typename Items::Categorical categorical(
      Span<const std::size_t>(this->n_outcomes.data(), n_categorical),
      answered.data());
  // Exactly one of the diagonal and full normal kinds receives the n_normal items, and the other
  // receives 0.
  const std::size_t n_diagonal = has_covariance ? 0 : mixed.n_normal;
  const std::size_t n_full = has_covariance ? mixed.n_normal : 0;
  typename Items::Normal normal(n_diagonal, n_categorical_row, memory,
                                mixed.is_equal_variance, rows, this->n_data,
                                n_value, n_categorical);
  typename Items::Covariance full(
      n_full, n_categorical_row, covariance,
      mixed.covariance == NormalCovariance::kEqual, rows, this->n_data,
      n_value, n_categorical);
  // Count parameters start after the categorical and normal rows of a class column, and count
  // values start after the categorical and normal columns of a row.
  typename Items::Count counts(mixed.n_count, n_categorical_row + n_normal_row,
                               count, rows, n_value,
                               n_categorical + mixed.n_normal);
  return Items(categorical, normal, full, counts, n_categorical_row,
               class_sum.data());
}

template <typename T, bool is_missing>
double EmAlgorithmMixedTemplate<T, is_missing>::ClassDensity(
    std::size_t data_index, std::size_t cluster_index) const {
  const std::size_t n_value = n_categorical + mixed.n_normal + mixed.n_count;
  // The density of one observation's row under one class's column of estimated_prob.
  return items().Likelihood(
      mixed.values.data() + data_index * n_value,
      this->estimated_prob.colptr(static_cast<arma::uword>(cluster_index)));
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::DrawStart(
    std::mt19937_64& rng, arma::Mat<double>& block) const {
  items().DrawStart(this->n_cluster, rng, block);
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::Reset() {
  // T's restart (the regression's coefficients back to 0), whose draw of
  // the categorical kind's start is then drawn again by this kind.
  T::Reset();
  // Draws into this->rng, so a fitter must hold a generator before Reset.
  items().DrawStart(this->n_cluster, *this->rng, this->estimated_prob);
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::RunEStep() {
  this->template EStepOver<Prior>(items(), mixed.values.data());
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::WeightedSumProb() {
  this->ItemStatisticsOver(items(), mixed.values);
}

template <typename T, bool is_missing>
void EmAlgorithmMixedTemplate<T, is_missing>::NormalWeightedSumProb(
    std::size_t cluster_index) {
  this->UpdateItems(items(), cluster_index);
}

template <typename T, bool is_missing>
bool EmAlgorithmMixedTemplate<T, is_missing>::IsAdmissibleStep(
    const double* params) const {
  const std::size_t n_row = this->n_outcomes.sum();
  const Items kind = items();
  for (std::size_t c = 0; c < this->n_cluster; ++c) {
    // params holds n_cluster columns of n_row parameters, then n_cluster priors. A step is refused
    // if any class column is inadmissible.
    if (!kind.IsAdmissible(params + c * n_row)) {
      return false;
    }
  }
  const double* const prior = params + n_row * this->n_cluster;
  for (std::size_t c = 0; c < this->n_cluster; ++c) {
    // The negated test also refuses a NaN prior.
    if (!(prior[c] >= 0.0 && prior[c] <= 1.0)) {
      return false;
    }
  }
  return true;
}

// Only these four combinations are compiled, so other files can use only them.
template class EmAlgorithmMixedTemplate<EmAlgorithm, false>;
template class EmAlgorithmMixedTemplate<EmAlgorithm, true>;
template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, false>;
template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, true>;

}  // namespace quillon
