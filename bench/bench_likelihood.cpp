// Cost of the likelihood kernel per (observation x class x category), for
// the non-checking and the checking flavour over the same arrays.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "model/likelihood.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"

namespace {

template <bool is_check_zero>
void BM_LikelihoodKernel(benchmark::State& state) {
  const std::size_t n_data = 1000;
  const std::size_t n_cluster = 3;
  const std::size_t n_category = static_cast<std::size_t>(state.range(0));
  const std::vector<std::size_t> counts(n_category, 3);
  const quillon::NOutcomes n_outcomes(counts.data(), counts.size());
  std::mt19937_64 rng(1);
  arma::Mat<double> probs(n_outcomes.sum(), n_cluster);
  quillon::RandomProb(n_outcomes, n_cluster, rng, probs);
  std::vector<int> responses(n_data * n_category);
  for (int& y : responses) {
    y = static_cast<int>(rng() % 3) + 1;
  }
  std::vector<double> likelihood(n_data * n_cluster);
  for (auto _ : state) {
    for (std::size_t k = 0; k < n_cluster; ++k) {
      const arma::Col<double> column(probs.colptr(k), probs.n_rows, false,
                                     true);
      for (std::size_t i = 0; i < n_data; ++i) {
        likelihood[k * n_data + i] = quillon::Likelihood<is_check_zero>(
            quillon::Span<const int>(responses.data() + i * n_category,
                                     n_category),
            n_outcomes, column);
      }
    }
    benchmark::DoNotOptimize(likelihood.data());
    benchmark::ClobberMemory();
  }
  // items = observation x class x category; the report's time per item is
  // the kernel's cost per multiplication.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(n_data * n_cluster * n_category));
}

BENCHMARK_TEMPLATE(BM_LikelihoodKernel, false)->Arg(4)->Arg(10)->Arg(40);
BENCHMARK_TEMPLATE(BM_LikelihoodKernel, true)->Arg(4)->Arg(10)->Arg(40);

}  // namespace
