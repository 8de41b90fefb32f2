// Bootstrap samples per second of the likelihood ratio test on one fixed
// problem (1,000 observations, 6 categories, 2 against 3 classes, 4
// repetitions per fit), for one and two threads. Compare the rates of the
// two runs from the same invocation.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <vector>

#include "arma.h"
#include "blrt/blrt.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace {

// CPU seconds of the whole process, every thread included.
double ProcessCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

void BM_Blrt(benchmark::State& state) {
  const std::size_t n_thread = static_cast<std::size_t>(state.range(0));
  const std::size_t n_data = 1000, n_bootstrap = 16, n_rep = 4;
  const std::vector<std::size_t> counts = {2, 3, 2, 4, 3, 2};
  const quillon::NOutcomes n_outcomes(counts.data(), counts.size());
  std::mt19937_64 rng(2024);
  arma::Mat<double> prob_null(n_outcomes.sum(), 2);
  arma::Mat<double> prob_alt(n_outcomes.sum(), 3);
  quillon::RandomProb(n_outcomes, 2, rng, prob_null);
  quillon::RandomProb(n_outcomes, 3, rng, prob_alt);
  const std::vector<double> prior_null = {0.4, 0.6};
  const std::vector<double> prior_alt = {0.3, 0.3, 0.4};
  std::vector<double> ratio(n_bootstrap);
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) {
    quillon::Blrt blrt(prior_null, quillon::VectorToConstSpan(prob_null),
                       prior_alt, quillon::VectorToConstSpan(prob_alt), n_data,
                       n_outcomes, n_bootstrap, n_rep, n_thread, 1000, 1e-6,
                       ratio);
    std::seed_seq seed_seq{1, 2, 3};
    blrt.SetSeed(seed_seq);
    blrt.Run();
    benchmark::DoNotOptimize(ratio.data());
  }
  const double n_sample = static_cast<double>(state.iterations()) *
                         static_cast<double>(n_bootstrap);
  state.SetItemsProcessed(static_cast<int64_t>(n_sample));
  // CPU spent per sample over all threads: equal for one and two threads
  // when the threads add no work of their own, whatever else the machine
  // runs; the wall-time rate shows the speed-up only on idle cores.
  state.counters["cpu_s_per_sample"] =
      (ProcessCpuSeconds() - cpu_start) / n_sample;
}

// Real time: the work runs on threads the benchmark does not see.
BENCHMARK(BM_Blrt)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
