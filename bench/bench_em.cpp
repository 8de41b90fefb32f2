// Cost of EM: the basic fitter's iteration per (observation x class x
// category) next to a minimal hand-written E-step and M-step over the same
// arrays, one iteration at a million observations on int and on one-byte
// codes next to the least any iteration must do, and the threaded driver on
// one and two threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "model/fit_inputs.h"
#include "model/item_kind.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace {

constexpr std::uint32_t kIter = 50;

struct Problem {
  std::size_t n_data, n_category, n_cluster;
  std::vector<std::size_t> counts;
  std::vector<int> responses;
  std::vector<double> initial;

  Problem(std::size_t n_data, std::size_t n_category, std::size_t n_cluster,
          std::size_t n_rep)
      : n_data(n_data),
        n_category(n_category),
        n_cluster(n_cluster),
        counts(n_category, 3),
        responses(n_data * n_category) {
    std::mt19937_64 rng(1);
    for (int& y : responses) {
      y = static_cast<int>(rng() % 3) + 1;
    }
    initial = quillon::RandomInitialProb(n_outcomes(), n_cluster, n_rep, rng);
  }
  quillon::NOutcomes n_outcomes() const {
    return quillon::NOutcomes(counts.data(), counts.size());
  }
  // E-steps plus M-steps of kIter iterations, per observation, class and
  // category.
  std::int64_t items() const {
    return static_cast<std::int64_t>(kIter) *
           static_cast<std::int64_t>(n_data * n_cluster * n_category);
  }
};

// The fitter, run for exactly kIter iterations (a tolerance of -inf never
// stops it early).
void BM_FitterIteration(benchmark::State& state) {
  const Problem p(static_cast<std::size_t>(state.range(0)),
                  static_cast<std::size_t>(state.range(1)),
                  static_cast<std::size_t>(state.range(2)), 1);
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.initial.size());
  for (auto _ : state) {
    quillon::EmAlgorithm fitter(p.responses, p.initial, p.n_data,
                                p.n_outcomes(), p.n_cluster, kIter,
                                -std::numeric_limits<double>::infinity(),
                                posterior, prior, probs);
    fitter.Fit();
    benchmark::DoNotOptimize(fitter.get_ln_l());
  }
  state.SetItemsProcessed(state.iterations() * p.items());
}

// The same iterations written as plainly as possible: no virtual calls, no
// views, no restarts, no convergence test.
void BM_HandWrittenIteration(benchmark::State& state) {
  const Problem p(static_cast<std::size_t>(state.range(0)),
                  static_cast<std::size_t>(state.range(1)),
                  static_cast<std::size_t>(state.range(2)), 1);
  const std::size_t n = p.n_data, k_max = p.n_cluster, j_max = p.n_category;
  const std::size_t sum = 3 * j_max;
  std::vector<double> posterior(n * k_max), prior(k_max), probs(p.initial),
      row_sum(n);
  for (auto _ : state) {
    probs = p.initial;
    std::fill(prior.begin(), prior.end(), 1.0 / static_cast<double>(k_max));
    double ln_l = 0.0;
    for (std::uint32_t iter = 0;; ++iter) {
      // E-step.
      for (std::size_t k = 0; k < k_max; ++k) {
        const double* column = probs.data() + k * sum;
        for (std::size_t i = 0; i < n; ++i) {
          const int* y = p.responses.data() + i * j_max;
          double product = prior[k];
          for (std::size_t j = 0; j < j_max; ++j) {
            product *= column[3 * j + static_cast<std::size_t>(y[j]) - 1];
          }
          posterior[k * n + i] = product;
        }
      }
      std::fill(row_sum.begin(), row_sum.end(), 0.0);
      for (std::size_t k = 0; k < k_max; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          row_sum[i] += posterior[k * n + i];
        }
      }
      for (std::size_t k = 0; k < k_max; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          posterior[k * n + i] /= row_sum[i];
        }
      }
      ln_l = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        ln_l += std::log(row_sum[i]);
      }
      if (iter == kIter) {
        break;
      }
      // M-step.
      std::fill(probs.begin(), probs.end(), 0.0);
      for (std::size_t k = 0; k < k_max; ++k) {
        double* column = probs.data() + k * sum;
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double w = posterior[k * n + i];
          const int* y = p.responses.data() + i * j_max;
          total += w;
          for (std::size_t j = 0; j < j_max; ++j) {
            column[3 * j + static_cast<std::size_t>(y[j]) - 1] += w;
          }
        }
        prior[k] = total / static_cast<double>(n);
        for (std::size_t e = 0; e < sum; ++e) {
          column[e] /= total;
        }
      }
    }
    benchmark::DoNotOptimize(ln_l);
  }
  state.SetItemsProcessed(state.iterations() * p.items());
}

BENCHMARK(BM_FitterIteration)->Args({2000, 10, 3})->Args({2000, 40, 3});
BENCHMARK(BM_HandWrittenIteration)->Args({2000, 10, 3})->Args({2000, 40, 3});
// The scale run's shape at two sizes: the throughput per observation should
// not fall once the responses and the posterior outgrow the caches.
BENCHMARK(BM_FitterIteration)
    ->Args({100000, 20, 5})
    ->Args({1000000, 20, 5})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A million people answering binary items: one EM iteration (E-step and
// M-step, as Fit runs them) of the basic fitter on int codes and on one-byte
// codes, and the bare loop that any iteration must at least make, once over
// the codes and the posterior. The ratios of interest are compact / bare and
// int / compact, from medians of one run (--benchmark_repetitions=5).
struct BinaryItems {
  std::size_t n_data, n_category, n_cluster;
  std::vector<std::size_t> counts;
  std::vector<int> responses;
  std::vector<std::uint8_t> compact;
  std::vector<double> initial;

  BinaryItems(std::size_t n_data, std::size_t n_category,
              std::size_t n_cluster)
      : n_data(n_data),
        n_category(n_category),
        n_cluster(n_cluster),
        counts(n_category, 2),
        responses(n_data * n_category) {
    std::mt19937_64 rng(3);
    for (int& y : responses) {
      y = static_cast<int>(rng() % 2) + 1;
    }
    compact.assign(responses.begin(), responses.end());
    initial = quillon::RandomInitialProb(n_outcomes(), n_cluster, 1, rng);
  }
  quillon::NOutcomes n_outcomes() const {
    return quillon::NOutcomes(counts.data(), counts.size());
  }
  quillon::FitData Data(bool is_compact) const {
    return is_compact ? quillon::FitData::CategoricalBytes(
                            compact, n_outcomes(), n_data, n_cluster)
                      : quillon::FitData::Categorical(responses, n_outcomes(),
                                                      n_data, n_cluster);
  }
};

// The fitter with one iteration opened: the E-step then the M-step.
class OneIteration : public quillon::EmAlgorithm {
 public:
  using quillon::EmAlgorithm::EmAlgorithm;
  void Start() { InitPrior(); }
  void Iterate() {
    EStep();
    MStep();
  }
  void EStepOnly() { EStep(); }
  void MStepOnly() { MStep(); }
};

void BM_EmIterationMillion(benchmark::State& state) {
  const bool is_compact = state.range(2) != 0;
  const BinaryItems p(1000000, static_cast<std::size_t>(state.range(0)),
                      static_cast<std::size_t>(state.range(1)));
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.initial);
  OneIteration fitter(p.Data(is_compact), p.initial,
                      quillon::FitControl{1000, 0.0},
                      quillon::FitResults{posterior, prior, probs, {}});
  const bool is_one_pass = state.range(4) != 0;
  fitter.set_one_pass(is_one_pass);
  fitter.Start();
  const std::int64_t part = state.range(3);
  if (part != 0) {
    fitter.EStepOnly();
  }
  for (auto _ : state) {
    if (part == 0) {
      fitter.Iterate();
    } else if (part == 1) {
      fitter.EStepOnly();
    } else {
      fitter.MStepOnly();
    }
    benchmark::DoNotOptimize(posterior.data());
  }
  state.SetLabel(std::string(is_compact ? "one-byte codes" : "int codes") +
                 (is_one_pass ? ", one pass" : ", two passes") +
                 (part == 0 ? "" : part == 1 ? ", E-step" : ", M-step"));
}

// Reads every one-byte code once and writes every posterior entry once:
// per person and class the sum of a table entry per item (the table is
// laid out as the fitter's, the classes of one outcome side by side), with
// the class count fixed at compile time and the class loops unrolled, as
// in the fitter's kernel.
// With kNormalised, also what an E-step must add to that and that no
// rearrangement can spare while keeping its results: each entry divided by
// the person's row sum, and the row sum's logarithm. With kCounted too,
// what a one-pass iteration must add to that: each person's posterior row
// added to the weighted counts of the outcomes the person gave, person after
// person (the sums' order), as the item kind adds them.
template <std::size_t kClass, bool kNormalised, bool kCounted = false>
void BareLoop(const BinaryItems& p, const std::vector<double>& table,
              std::vector<double>& posterior, std::vector<double>& ln_l,
              std::vector<double>& counts) {
  const std::size_t n = p.n_data, n_category = p.n_category;
  const std::uint8_t* y = p.compact.data();
  if constexpr (kCounted) {
    std::fill(counts.begin(), counts.end(), 0.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    double value[kClass] = {};
    const double* block = table.data();
    for (std::size_t j = 0; j < n_category; ++j) {
      const double* outcome = block + (y[j] - 1) * kClass;
#pragma GCC unroll 8
      for (std::size_t c = 0; c < kClass; ++c) {
        value[c] += outcome[c];
      }
      block += 2 * kClass;
    }
    y += n_category;
    if constexpr (kNormalised) {
      double row_sum = value[0];
#pragma GCC unroll 8
      for (std::size_t c = 1; c < kClass; ++c) {
        row_sum += value[c];
      }
#pragma GCC unroll 8
      for (std::size_t c = 0; c < kClass; ++c) {
        value[c] /= row_sum;
        posterior[c * n + i] = value[c];
      }
      ln_l[i] = std::log(row_sum);
      if constexpr (kCounted) {
        double* count = counts.data();
        const std::uint8_t* answer = y - n_category;
        for (std::size_t j = 0; j < n_category; ++j) {
          quillon::AddClassWeights<kClass>(count + (answer[j] - 1) * kClass,
                                           value, kClass);
          count += 2 * kClass;
        }
      }
    } else {
#pragma GCC unroll 8
      for (std::size_t c = 0; c < kClass; ++c) {
        posterior[c * n + i] = value[c];
      }
    }
  }
}

void BM_BareLoopMillion(benchmark::State& state) {
  const BinaryItems p(1000000, static_cast<std::size_t>(state.range(0)),
                      static_cast<std::size_t>(state.range(1)));
  std::vector<double> table(2 * p.n_category * p.n_cluster);
  for (std::size_t e = 0; e < table.size(); ++e) {
    table[e] = 1.0 / static_cast<double>(e + 1);
  }
  std::vector<double> posterior(p.n_data * p.n_cluster), ln_l(p.n_data),
      counts(table.size());
  const std::int64_t mode = state.range(2);
  for (auto _ : state) {
    if (p.n_cluster == 3) {
      mode == 0   ? BareLoop<3, false>(p, table, posterior, ln_l, counts)
      : mode == 1 ? BareLoop<3, true>(p, table, posterior, ln_l, counts)
                  : BareLoop<3, true, true>(p, table, posterior, ln_l, counts);
    } else {
      mode == 0   ? BareLoop<5, false>(p, table, posterior, ln_l, counts)
      : mode == 1 ? BareLoop<5, true>(p, table, posterior, ln_l, counts)
                  : BareLoop<5, true, true>(p, table, posterior, ln_l, counts);
    }
    benchmark::DoNotOptimize(counts.data());
    benchmark::DoNotOptimize(posterior.data());
    benchmark::ClobberMemory();
  }
}

// Arguments: items, classes, 0 (int codes) or 1 (one byte), the part
// timed (0 the whole iteration, 1 the E-step, 2 the M-step), and 1 for one
// pass (the M-step's sums made by the E-step), 0 for two (the M-step makes
// them in a pass of its own).
BENCHMARK(BM_EmIterationMillion)
    ->ArgsProduct({{10}, {3}, {0, 1}, {0}, {0, 1}})
    ->ArgsProduct({{20}, {5}, {0, 1}, {0}, {0, 1}})
    ->ArgsProduct({{10}, {3}, {1}, {1, 2}, {0, 1}})
    ->ArgsProduct({{20}, {5}, {1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
// Arguments: items, classes, and 0 for the bare loop, 1 for the normalised
// one, 2 for the normalised one with the counts.
BENCHMARK(BM_BareLoopMillion)
    ->ArgsProduct({{10}, {3}, {0, 1, 2}})
    ->ArgsProduct({{20}, {5}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// CPU seconds used so far by every thread of the process.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec +
                                    usage.ru_stime.tv_usec);
}

// All 16 repetitions of one model on n_thread threads; wall time. On a
// machine shared with other work the wall time of two threads says little,
// so the CPU time of all threads is reported too: equal totals for one and
// two threads mean that the threads add no work of their own.
void BM_DriverThreads(benchmark::State& state) {
  const std::size_t n_rep = 16;
  const Problem p(static_cast<std::size_t>(state.range(1)), 10, 3, n_rep);
  const std::size_t block = p.initial.size() / n_rep;
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(block), ln_l(n_rep);
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    quillon::EmAlgorithmArray driver(
        p.responses, p.initial, p.n_data, p.n_outcomes(), p.n_cluster, n_rep,
        static_cast<std::size_t>(state.range(0)), 100,
        -std::numeric_limits<double>::infinity(), posterior, prior, probs);
    std::seed_seq seq{1};
    driver.SetSeed(seq);
    driver.set_ln_l_array(ln_l);
    driver.Fit<quillon::EmAlgorithm>();
    benchmark::DoNotOptimize(driver.get_optimal_ln_l());
  }
  state.counters["process_cpu_ms"] =
      1e3 * (ProcessCpuSeconds() - cpu_start) /
      static_cast<double>(state.iterations());
}

BENCHMARK(BM_DriverThreads)
    ->ArgsProduct({{1, 2}, {1000, 5000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
