// A mixed model's description and one fit of it through the mixed fitter,
// shared by the tests of the count items and of the normal items with
// covariances; and the values of a clump that a class can collapse onto.
#ifndef QUILLON_TESTS_CPP_MIXED_TEST_MODEL_H_
#define QUILLON_TESTS_CPP_MIXED_TEST_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "em/em_algorithm_mixed.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace quillon {

// Outcome counts of the categorical items, the normal and count items, the
// structure, and the rows (categorical codes, 0 missing; normal values and
// counts, NaN missing).
struct MixedModel {
  std::vector<std::size_t> n_outcomes;  // categorical only
  std::size_t n_normal = 0;
  std::size_t n_count = 0;
  NormalCovariance covariance = NormalCovariance::kZero;
  bool is_equal_variance = false;
  std::size_t n_class = 2;
  std::vector<double> rows;
  std::vector<double> weights;  // empty: all 1

  std::size_t n_value() const {
    return n_outcomes.size() + n_normal + n_count;
  }
  std::size_t n_data() const { return rows.size() / n_value(); }
  bool has_covariance() const {
    return covariance != NormalCovariance::kZero;
  }
  // The outcome counts as the fitter reads them.
  std::vector<std::size_t> fitter_outcomes() const {
    std::vector<std::size_t> all = n_outcomes;
    for (std::size_t k = 0; k < n_normal; ++k) {
      all.push_back(has_covariance() ? k + 2 : 2);
    }
    all.insert(all.end(), n_count, 1);
    return all;
  }
  std::size_t n_block_row() const {
    std::size_t n = 0;
    for (std::size_t k : fitter_outcomes()) {
      n += k;
    }
    return n;
  }
  MixedValues values() const {
    return MixedValues{Span<const double>(rows), n_normal, is_equal_variance,
                       n_count, covariance};
  }
};

struct MixedRun {
  std::vector<std::size_t> outcomes;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> block;
  double ln_l = 0.0;
  bool is_floored = false;
  bool is_rate_floored = false;
  std::uint32_t n_iter = 0;
  std::size_t n_parameter = 0;
};

inline FitData MixedDataOf(const MixedModel& model,
                           const std::vector<std::size_t>& outcomes) {
  return FitData::Categorical(Span<const int>(),
                              NOutcomes(outcomes.data(), outcomes.size()),
                              model.n_data(), model.n_class)
      .with_weights(Span<const double>(model.weights));
}

// At most max_iter M-steps from `start`, stopping earlier at `tolerance`;
// or, with `prior_vector`, one E-step at `start` and that prior.
template <bool is_missing>
MixedRun RunMixed(const MixedModel& model, const std::vector<double>& start,
                  std::uint32_t max_iter, double tolerance,
                  const std::vector<double>* prior_vector = nullptr) {
  MixedRun run;
  run.outcomes = model.fitter_outcomes();
  const std::size_t n = model.n_data();
  run.posterior.assign(n * model.n_class, 0.0);
  run.prior.assign(n * model.n_class, 0.0);
  run.block.assign(model.n_block_row() * model.n_class, 0.0);
  EmAlgorithmMixed<is_missing> fitter(
      MixedDataOf(model, run.outcomes), model.values(),
      Span<const double>(start), FitControl{max_iter, tolerance},
      FitResults{Span<double>(run.posterior), Span<double>(run.prior),
                 Span<double>(run.block), Span<double>()});
  if (prior_vector != nullptr) {
    fitter.Evaluate(Span<const double>(*prior_vector));
  } else {
    fitter.Fit();
  }
  run.ln_l = fitter.get_ln_l();
  run.is_floored = fitter.get_is_variance_floored();
  run.is_rate_floored = fitter.get_is_rate_floored();
  run.n_iter = fitter.get_n_iter();
  run.n_parameter = fitter.items().FreeParameterCount(model.n_class);
  return run;
}

inline MixedRun RunMixedAny(const MixedModel& model, bool is_missing,
                            const std::vector<double>& start,
                            std::uint32_t max_iter, double tolerance) {
  return is_missing ? RunMixed<true>(model, start, max_iter, tolerance)
                    : RunMixed<false>(model, start, max_iter, tolerance);
}

constexpr double kNoStop = -std::numeric_limits<double>::infinity();

// One normal item's values: 50 near 0, 50 near 6 and three equal to 3, the
// clump a class can collapse onto (its variance falling to the floor).
inline std::vector<double> ClumpValues() {
  std::vector<double> values;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int i = 0; i < 50; ++i) {
    values.push_back(noise(rng));
  }
  for (int i = 0; i < 50; ++i) {
    values.push_back(6.0 + noise(rng));
  }
  values.insert(values.end(), 3, 3.0);
  return values;
}

}  // namespace quillon

#endif  // QUILLON_TESTS_CPP_MIXED_TEST_MODEL_H_
