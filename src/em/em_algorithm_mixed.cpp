// The mixed categorical and normal fitter: its checks of the values, the
// memory of its item kind, and the steps that read the items.
#include "em/em_algorithm_mixed.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quillon {

namespace {

// The categorical items of FitData::n_outcomes: all but the last n_normal
// entries, which must be 2.
std::size_t CategoricalCount(const FitData& data, std::size_t n_normal) {
  if (n_normal > data.n_outcomes.size()) {
    throw std::invalid_argument(
        "n_outcomes must list the categorical items and a 2 for each normal "
        "item");
  }
  const std::size_t n_categorical = data.n_outcomes.size() - n_normal;
  for (std::size_t j = n_categorical; j < data.n_outcomes.size(); ++j) {
    if (data.n_outcomes[j] != 2) {
      throw std::invalid_argument(
          "n_outcomes must hold 2 (mean and variance) for each normal item");
    }
  }
  return n_categorical;
}

}  // namespace

template <typename T, bool is_missing>
EmAlgorithmMixedTemplate<T, is_missing>::EmAlgorithmMixedTemplate(const FitData& data,
                                               const MixedValues& values,
                                               Span<const double> initial_prob,
                                               const FitControl& control,
                                               FitResults outputs,
                                               Span<double> ln_l_per_data)
    : T(data, initial_prob, control, outputs, ln_l_per_data),
      mixed(values),
      n_categorical(CategoricalCount(data, values.n_normal)),
      n_categorical_row(this->n_outcomes.sum() - 2 * values.n_normal),
      centre(values.n_normal, 0.0),
      item_variance(values.n_normal, 0.0),
      floor(values.n_normal, 0.0),
      observed(values.n_normal * this->n_cluster, 0.0),
      log_normaliser(values.n_normal * this->n_cluster, 0.0),
      class_sum(this->n_cluster, 0.0),
      distance(this->n_data, 0.0),
      answered(n_categorical * this->n_cluster, 0.0) {
  const std::size_t n_value = n_categorical + mixed.n_normal;
  if (mixed.values.size() != this->n_data * n_value) {
    throw std::invalid_argument(
        "the values must hold one row of categorical codes and normal values "
        "per observation");
  }
  const double* const rows = mixed.values.data();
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
  // Each normal item's centre and own variance over its observed values,
  // weighted as the fit weighs them (two passes: the mean, then the squares
  // around it).
  for (std::size_t k = 0; k < mixed.n_normal; ++k) {
    const std::size_t j = n_categorical + k;
    double total = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < this->n_data; ++i) {
      const double x = rows[i * n_value + j];
      if (std::isinf(x) || (!is_missing && std::isnan(x))) {
        throw std::invalid_argument(
            "normal item " + std::to_string(k) +
            (std::isinf(x) ? " has an infinite value" : " has a missing value"));
      }
      if (!std::isnan(x)) {
        const double w = this->is_weighted() ? this->weights[i] : 1.0;
        total += w;
        sum += w * x;
      }
    }
    if (!(total > 0.0)) {
      throw std::invalid_argument("normal item " + std::to_string(k) +
                                  " has no observed value");
    }
    centre[k] = sum / total;
    double square = 0.0;
    for (std::size_t i = 0; i < this->n_data; ++i) {
      const double x = rows[i * n_value + j];
      if (!std::isnan(x)) {
        const double w = this->is_weighted() ? this->weights[i] : 1.0;
        square += w * (x - centre[k]) * (x - centre[k]);
      }
    }
    item_variance[k] = square / total;
    if (!(item_variance[k] > 0.0)) {
      throw std::invalid_argument("normal item " + std::to_string(k) +
                                  " has the same value everywhere");
    }
    floor[k] = Items::Normal::kVarianceFloor * item_variance[k];
  }
}

template <typename T, bool is_missing>
EmAlgorithmMixedTemplate<T, is_missing>::~EmAlgorithmMixedTemplate() = default;

template <typename T, bool is_missing>
typename EmAlgorithmMixedTemplate<T, is_missing>::Items
EmAlgorithmMixedTemplate<T, is_missing>::items() const {
  NormalItemsMemory memory;
  memory.centre = centre.data();
  memory.item_variance = item_variance.data();
  memory.floor = floor.data();
  memory.observed = observed.data();
  memory.log_normaliser = log_normaliser.data();
  memory.class_sum = class_sum.data();
  memory.distance = distance.data();
  memory.is_floored = &is_floored;
  const std::size_t n_value = n_categorical + mixed.n_normal;
  typename Items::Categorical categorical(
      Span<const std::size_t>(this->n_outcomes.data(), n_categorical),
      answered.data());
  typename Items::Normal normal(mixed.n_normal, n_categorical_row, memory,
                                mixed.is_equal_variance, mixed.values.data(),
                                this->n_data, n_value, n_categorical);
  return Items(categorical, normal, n_categorical_row);
}

template <typename T, bool is_missing>
double EmAlgorithmMixedTemplate<T, is_missing>::ClassDensity(
    std::size_t data_index, std::size_t cluster_index) const {
  const std::size_t n_value = n_categorical + mixed.n_normal;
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

template class EmAlgorithmMixedTemplate<EmAlgorithm, false>;
template class EmAlgorithmMixedTemplate<EmAlgorithm, true>;
template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, false>;
template class EmAlgorithmMixedTemplate<EmAlgorithmRegress, true>;

}  // namespace quillon
