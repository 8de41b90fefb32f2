// Cost of EM with normal items: the latent profile fitter's iteration per
// (observation x class x item), and a mixed model's with as many
// categorical items as normal ones, to set beside BM_FitterIteration's
// categorical figure of the same shape (bench_em.cpp); the same for the
// covariance structures (zero, equal, varying: EEI, EEE, VVV) and with
// count items, with and without missing values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "em/em_algorithm_mixed.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace {

constexpr std::uint32_t kIter = 50;

// n_normal normal items (classes of well-separated means) after n_category
// categorical items of 3 outcomes; the start drawn by the kind.
// Then n_count count items (rates 1 + 2 x group), and with `missing` one
// value in that many (normal and count items alike) missing.
struct MixedProblem {
  std::size_t n_data, n_category, n_normal, n_cluster, n_count;
  quillon::NormalCovariance covariance;
  std::size_t missing;
  std::vector<std::size_t> counts;
  std::vector<double> rows;
  std::vector<double> initial;

  MixedProblem(std::size_t n_data, std::size_t n_category,
               std::size_t n_normal, std::size_t n_cluster,
               std::size_t n_count = 0,
               quillon::NormalCovariance covariance =
                   quillon::NormalCovariance::kZero,
               std::size_t missing = 0)
      : n_data(n_data),
        n_category(n_category),
        n_normal(n_normal),
        n_cluster(n_cluster),
        n_count(n_count),
        covariance(covariance),
        missing(missing),
        counts(n_category, 3),
        rows(n_data * (n_category + n_normal + n_count)) {
    for (std::size_t k = 0; k < n_normal; ++k) {
      counts.push_back(covariance == quillon::NormalCovariance::kZero ? 2
                                                                      : k + 2);
    }
    counts.insert(counts.end(), n_count, 1);
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0.0, 1.0);
    const std::size_t n_value = n_category + n_normal + n_count;
    for (std::size_t i = 0; i < n_data; ++i) {
      const double group = static_cast<double>(i % n_cluster);
      for (std::size_t j = 0; j < n_category; ++j) {
        rows[i * n_value + j] = static_cast<double>(rng() % 3 + 1);
      }
      // Correlated within a class: a shared term.
      const double shared = noise(rng);
      for (std::size_t k = 0; k < n_normal; ++k) {
        rows[i * n_value + n_category + k] =
            3.0 * group + 0.6 * shared + 0.8 * noise(rng);
      }
      for (std::size_t k = 0; k < n_count; ++k) {
        std::poisson_distribution<int> draw(1.0 + 2.0 * group);
        rows[i * n_value + n_category + n_normal + k] = draw(rng);
      }
      for (std::size_t k = n_category; missing > 0 && k < n_value; ++k) {
        if (rng() % missing == 0) {
          rows[i * n_value + k] = std::numeric_limits<double>::quiet_NaN();
        }
      }
    }
    initial.assign(n_outcomes().sum() * n_cluster, 0.0);
    std::vector<double> posterior(n_data * n_cluster), prior(posterior.size()),
        block(initial.size());
    quillon::EmAlgorithmMixed<true> drawer(
        data(), values(), initial, quillon::FitControl{1, 0.0},
        quillon::FitResults{posterior, prior, block, {}});
    arma::Mat<double> start(initial.data(), n_outcomes().sum(), n_cluster,
                            false, true);
    drawer.DrawStart(rng, start);
  }
  quillon::NOutcomes n_outcomes() const {
    return quillon::NOutcomes(counts.data(), counts.size());
  }
  quillon::FitData data() const {
    return quillon::FitData::Categorical({}, n_outcomes(), n_data, n_cluster);
  }
  quillon::MixedValues values() const {
    return quillon::MixedValues{
        quillon::Span<const double>(rows), n_normal,
        covariance == quillon::NormalCovariance::kEqual, n_count, covariance};
  }
  std::int64_t items() const {
    return static_cast<std::int64_t>(kIter) *
           static_cast<std::int64_t>(n_data * n_cluster *
                                     (n_category + n_normal + n_count));
  }
};

// kIter iterations exactly (a tolerance of -inf never stops early).
void BM_MixedIteration(benchmark::State& state) {
  const MixedProblem p(static_cast<std::size_t>(state.range(0)),
                       static_cast<std::size_t>(state.range(1)),
                       static_cast<std::size_t>(state.range(2)),
                       static_cast<std::size_t>(state.range(3)));
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.initial.size());
  for (auto _ : state) {
    quillon::EmAlgorithmMixed<false> fitter(
        p.data(), p.values(), p.initial,
        quillon::FitControl{kIter, -std::numeric_limits<double>::infinity()},
        quillon::FitResults{posterior, prior, probs, {}});
    fitter.Fit();
    benchmark::DoNotOptimize(fitter.get_ln_l());
  }
  state.SetItemsProcessed(state.iterations() * p.items());
}

// Arguments: observations, categorical items, normal items, classes.
BENCHMARK(BM_MixedIteration)
    ->Args({2000, 0, 10, 3})
    ->Args({2000, 5, 5, 3})
    ->Args({100000, 0, 4, 5})
    ->Unit(benchmark::kMillisecond);

// The structures side by side on one shape, with and without count items
// and missing values: the fitter with missing values throughout, so that
// the figures differ only by the structure and the data.
void BM_StructureIteration(benchmark::State& state) {
  const MixedProblem p(static_cast<std::size_t>(state.range(0)), 0,
                       static_cast<std::size_t>(state.range(1)), 3,
                       static_cast<std::size_t>(state.range(2)),
                       static_cast<quillon::NormalCovariance>(state.range(3)),
                       static_cast<std::size_t>(state.range(4)));
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.initial.size());
  for (auto _ : state) {
    quillon::EmAlgorithmMixed<true> fitter(
        p.data(), p.values(), p.initial,
        quillon::FitControl{kIter, -std::numeric_limits<double>::infinity()},
        quillon::FitResults{posterior, prior, probs, {}});
    fitter.Fit();
    benchmark::DoNotOptimize(fitter.get_ln_l());
  }
  state.SetItemsProcessed(state.iterations() * p.items());
}

// Arguments: observations, normal items, count items, structure (0 zero,
// 1 equal, 2 varying), one value missing in that many (0: none).
BENCHMARK(BM_StructureIteration)
    ->Args({20000, 4, 0, 0, 0})
    ->Args({20000, 4, 0, 1, 0})
    ->Args({20000, 4, 0, 2, 0})
    ->Args({20000, 4, 0, 2, 10})
    ->Args({20000, 4, 2, 0, 0})
    ->Args({20000, 4, 2, 2, 0})
    ->Args({20000, 0, 4, 0, 0})
    ->Unit(benchmark::kMillisecond);

// The small shapes of the latent profile models most often fitted, with
// every value observed (the fitter R uses on complete data): iris's (150
// observations, 4 items) and faithful's (272, 2), 3 classes, each structure.
// Enough iterations that making the fitter is a small part; the rate
// counter is the time per observation and class of one EM iteration (E-step
// and M-step).
constexpr std::uint32_t kSmallIter = 400;

void BM_SmallStructure(benchmark::State& state) {
  const MixedProblem p(static_cast<std::size_t>(state.range(0)), 0,
                       static_cast<std::size_t>(state.range(1)), 3, 0,
                       static_cast<quillon::NormalCovariance>(state.range(2)));
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.initial.size());
  for (auto _ : state) {
    quillon::EmAlgorithmMixed<false> fitter(
        p.data(), p.values(), p.initial,
        quillon::FitControl{kSmallIter,
                            -std::numeric_limits<double>::infinity()},
        quillon::FitResults{posterior, prior, probs, {}});
    fitter.Fit();
    benchmark::DoNotOptimize(fitter.get_ln_l());
  }
  state.counters["row_class"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSmallIter *
          static_cast<double>(p.n_data * p.n_cluster),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: observations, normal items, structure (0 zero, 1 equal,
// 2 varying).
BENCHMARK(BM_SmallStructure)
    ->Args({150, 4, 0})
    ->Args({150, 4, 1})
    ->Args({150, 4, 2})
    ->Args({272, 2, 0})
    ->Args({272, 2, 1})
    ->Args({272, 2, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
