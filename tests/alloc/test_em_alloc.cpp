// Heap use of EM, counted by replacing malloc and its relatives for this
// whole program (which is why it is a program of its own, built without
// sanitizers): no allocation per iteration of the fitters without
// regression, and the peak heap of a threaded fit against what it must hold.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_mixed.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "model/n_outcomes.h"
#include "model/random_prob.h"
#include "multilevel/multilevel_em.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> is_counting{false};
std::atomic<std::int64_t> n_allocation{0};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* Counted(void* pointer) {
  if (pointer != nullptr && is_counting.load(std::memory_order_relaxed)) {
    n_allocation.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t live =
        live_bytes.fetch_add(static_cast<std::int64_t>(
                                 malloc_usable_size(pointer)),
                             std::memory_order_relaxed) +
        static_cast<std::int64_t>(malloc_usable_size(pointer));
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (live > peak &&
           !peak_bytes.compare_exchange_weak(peak, live,
                                             std::memory_order_relaxed)) {
    }
  }
  return pointer;
}

void Uncount(void* pointer) {
  if (pointer != nullptr && is_counting.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(
        static_cast<std::int64_t>(malloc_usable_size(pointer)),
        std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return Counted(__libc_malloc(size)); }
void free(void* pointer) {
  Uncount(pointer);
  __libc_free(pointer);
}
void* calloc(std::size_t count, std::size_t size) {
  return Counted(__libc_calloc(count, size));
}
void* realloc(void* pointer, std::size_t size) {
  Uncount(pointer);
  return Counted(__libc_realloc(pointer, size));
}
void* memalign(std::size_t alignment, std::size_t size) {
  return Counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = Counted(__libc_memalign(alignment, size));
  if (pointer == nullptr) {
    return ENOMEM;
  }
  *out = pointer;
  return 0;
}
}

namespace quillon {
namespace {

struct Window {
  std::int64_t n_allocation;
  std::int64_t peak_bytes;
};

// Counts what `run` allocates; peak_bytes is the most it held at once.
template <typename F>
Window Count(F&& run) {
  n_allocation = 0;
  live_bytes = 0;
  peak_bytes = 0;
  is_counting = true;
  run();
  is_counting = false;
  return Window{n_allocation.load(), peak_bytes.load()};
}

constexpr double kNoStop = -std::numeric_limits<double>::infinity();

struct Problem {
  std::size_t n_data, n_category, n_cluster, n_rep;
  std::vector<std::size_t> counts;
  std::vector<int> responses;
  std::vector<double> features, initial;

  Problem(std::size_t n_data, std::size_t n_category, std::size_t n_cluster,
          std::size_t n_rep)
      : n_data(n_data), n_category(n_category), n_cluster(n_cluster),
        n_rep(n_rep), counts(n_category, 3), responses(n_data * n_category),
        features(2 * n_data, 1.0) {
    std::mt19937_64 rng(1);
    for (int& y : responses) {
      y = static_cast<int>(rng() % 3) + 1;
    }
    for (std::size_t i = 0; i < n_data; ++i) {
      features[n_data + i] = static_cast<double>(rng() % 1000) / 1000.0;
    }
    initial = RandomInitialProb(n_outcomes(), n_cluster, n_rep, rng);
  }
  NOutcomes n_outcomes() const { return NOutcomes(counts.data(), counts.size()); }
  std::size_t block() const { return n_outcomes().sum() * n_cluster; }
};

// Allocations made by Fit (not the constructor) of a fitter of kind T.
template <typename T>
std::int64_t FitAllocations(const Problem& p, std::uint32_t max_iter,
                            bool accelerate = false) {
  std::vector<double> posterior(p.n_data * p.n_cluster),
      prior(p.n_data * p.n_cluster), probs(p.block()),
      coeff(2 * (p.n_cluster - 1));
  T fitter(p.features, p.responses, p.initial, p.n_data, 2, p.n_outcomes(),
           p.n_cluster, max_iter, kNoStop, posterior, prior, probs, coeff);
  fitter.set_seed(1);
  fitter.set_accelerate(accelerate);
  const Window window = Count([&] { fitter.Fit(); });
  EXPECT_EQ(fitter.get_n_iter(), max_iter);
  EXPECT_FALSE(fitter.get_has_restarted());
  return window.n_allocation;
}

TEST(EmAllocation, FittersWithoutRegressionAllocateNothingWhileFitting) {
  const Problem p(500, 8, 3, 1);
  EXPECT_EQ(FitAllocations<EmAlgorithm>(p, 2), 0);
  EXPECT_EQ(FitAllocations<EmAlgorithm>(p, 60), 0);
  EXPECT_EQ(FitAllocations<EmAlgorithmNan>(p, 60), 0);
}

TEST(EmAllocation, AcceleratedFittersAllocateNothingWhileFitting) {
  // SQUAREM's three parameter buffers are made by set_accelerate.
  const Problem p(500, 8, 3, 1);
  EXPECT_EQ(FitAllocations<EmAlgorithm>(p, 2, true), 0);
  EXPECT_EQ(FitAllocations<EmAlgorithm>(p, 60, true), 0);
  EXPECT_EQ(FitAllocations<EmAlgorithmNan>(p, 60, true), 0);
}

// p's categorical answers followed by two normal items (a covariance over
// both unless `covariance` is kZero) and a count item, their values drawn
// from `rng`. With missing values: row 0's first answer, row 1's first
// normal value and row 3's count.
struct MixedRows {
  static constexpr std::size_t kNormal = 2;
  static constexpr std::size_t kCount = 1;
  NormalCovariance covariance;
  std::size_t n_value;
  std::vector<std::size_t> counts;
  std::vector<double> rows;

  MixedRows(const Problem& p, NormalCovariance covariance_, bool is_missing,
            std::mt19937_64& rng)
      : covariance(covariance_),
        n_value(p.n_category + kNormal + kCount),
        counts(p.counts),
        rows(p.n_data * n_value) {
    for (std::size_t k = 0; k < kNormal; ++k) {
      counts.push_back(covariance == NormalCovariance::kZero ? 2 : k + 2);
    }
    counts.insert(counts.end(), kCount, 1);
    for (std::size_t i = 0; i < p.n_data; ++i) {
      for (std::size_t j = 0; j < p.n_category; ++j) {
        rows[i * n_value + j] = p.responses[i * p.n_category + j];
      }
      for (std::size_t k = 0; k < kNormal; ++k) {
        rows[i * n_value + p.n_category + k] =
            static_cast<double>(rng() % 1000) / 100.0;
      }
      rows[i * n_value + p.n_category + kNormal] =
          static_cast<double>(rng() % 7);
    }
    if (is_missing) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      rows[0] = 0.0;
      rows[n_value + p.n_category] = nan;
      rows[3 * n_value + p.n_category + kNormal] = nan;
    }
  }

  MixedValues values() const {
    return MixedValues{Span<const double>(rows), kNormal,
                       covariance == NormalCovariance::kEqual, kCount,
                       covariance};
  }
};

// The mixed categorical, normal and count fitter, with and without missing
// values, for a class count with kernels of its own (3) and one without (8),
// for each covariance structure of the normal items.
template <bool is_missing>
std::int64_t MixedFitAllocations(const Problem& p, std::size_t n_cluster,
                                 std::uint32_t max_iter,
                                 NormalCovariance covariance) {
  std::mt19937_64 rng(3);
  MixedRows mixed(p, covariance, is_missing, rng);
  if (is_missing) {
    // And the second normal item of row 2.
    mixed.rows[2 * mixed.n_value + p.n_category + 1] =
        std::numeric_limits<double>::quiet_NaN();
  }
  const MixedValues values = mixed.values();
  const NOutcomes outcomes(mixed.counts.data(), mixed.counts.size());
  std::vector<double> posterior(p.n_data * n_cluster),
      prior(p.n_data * n_cluster), probs(outcomes.sum() * n_cluster),
      initial(outcomes.sum() * n_cluster);
  const FitData data =
      FitData::Categorical(Span<const int>(), outcomes, p.n_data, n_cluster);
  {
    // The start, drawn by a fitter of its own.
    EmAlgorithmMixed<is_missing> drawer(
        data, values, initial, FitControl{1, 0.0},
        FitResults{posterior, prior, probs, Span<double>()});
    arma::Mat<double> block(initial.data(), outcomes.sum(), n_cluster, false,
                            true);
    drawer.DrawStart(rng, block);
  }
  EmAlgorithmMixed<is_missing> fitter(
      data, values, initial, FitControl{max_iter, kNoStop},
      FitResults{posterior, prior, probs, Span<double>()});
  const Window window = Count([&] { fitter.Fit(); });
  EXPECT_EQ(fitter.get_n_iter(), max_iter);
  EXPECT_FALSE(fitter.get_has_restarted());
  return window.n_allocation;
}

TEST(EmAllocation, MixedFittersAllocateNothingWhileFitting) {
  const Problem p(500, 8, 3, 1);
  for (const auto covariance :
       {NormalCovariance::kZero, NormalCovariance::kEqual,
        NormalCovariance::kVarying}) {
    const int structure = static_cast<int>(covariance);
    for (const std::size_t n_cluster : {3, 8}) {
      EXPECT_EQ(MixedFitAllocations<false>(p, n_cluster, 60, covariance), 0)
          << n_cluster << " " << structure;
      EXPECT_EQ(MixedFitAllocations<true>(p, n_cluster, 60, covariance), 0)
          << n_cluster << " " << structure;
    }
  }
}

TEST(EmAllocation, RegressionAllocatesTheSameSmallAmountEveryIteration) {
  // By design: the weight vector of each Hessian block, and the
  // temporaries of the prior's matrix product and of the solve.
  const Problem p(500, 8, 3, 1);
  const std::int64_t few = FitAllocations<EmAlgorithmRegress>(p, 10);
  const std::int64_t many = FitAllocations<EmAlgorithmRegress>(p, 30);
  EXPECT_EQ((many - few) % 20, 0);
  std::printf("regression: %lld allocations per iteration\n",
              static_cast<long long>((many - few) / 20));
}

// Without covariates one worker fits in the caller's posterior and prior;
// only the others need arrays of that size of their own.
TEST(EmAllocation, PeakHeapOfAThreadedFitIsItsInputsOutputsAndBuffers) {
  const Problem p(40000, 10, 3, 8);
  for (const std::size_t n_thread : {1u, 2u}) {
    std::vector<double> posterior(p.n_data * p.n_cluster),
        prior(p.n_data * p.n_cluster), probs(p.block()), best(p.block()),
        ln_l(p.n_rep);
    const double inputs = static_cast<double>(
        p.responses.size() * sizeof(int) + p.initial.size() * sizeof(double));
    const double outputs = static_cast<double>(
        (posterior.size() + prior.size() + probs.size() + best.size() +
         ln_l.size()) * sizeof(double));
    // What every worker holds: its probabilities and starting probabilities
    // and its fitter's log-likelihood per observation; what all but one
    // hold: a posterior and a prior.
    const double worker = static_cast<double>(
        (2 * p.block() + p.n_data) * sizeof(double));
    const double posterior_and_prior =
        static_cast<double>(2 * p.n_data * p.n_cluster * sizeof(double));
    const Window window = Count([&] {
      EmAlgorithmArray driver(p.responses, p.initial, p.n_data,
                              p.n_outcomes(), p.n_cluster, p.n_rep, n_thread,
                              50, 1e-8, posterior, prior, probs);
      std::seed_seq seq{1};
      driver.SetSeed(seq);
      driver.set_best_initial_prob(best);
      driver.set_ln_l_array(ln_l);
      driver.Fit<EmAlgorithm>();
    });
    const double expected = inputs + outputs + n_thread * worker +
                            (n_thread - 1) * posterior_and_prior;
    const double measured =
        inputs + outputs + static_cast<double>(window.peak_bytes);
    std::printf(
        "%zu thread(s): peak heap of the fit beyond its inputs and outputs: "
        "%.0f bytes; whole fit %.4f of inputs + outputs + worker buffers\n",
        n_thread, static_cast<double>(window.peak_bytes), measured / expected);
    EXPECT_LE(measured, 1.05 * expected) << n_thread;
  }
}

// p's people in 25 groups, person i in group i % 25.
std::vector<int> TwentyFiveGroups(const Problem& p) {
  std::vector<int> group(p.n_data);
  for (std::size_t i = 0; i < p.n_data; ++i) {
    group[i] = static_cast<int>(i % 25);
  }
  return group;
}

// The allocations of a multilevel fit of `data` (p's people in 25 groups,
// two group classes) that runs max_iter iterations.
std::int64_t CountMultilevelFit(const Problem& p, const MultilevelData& data,
                                std::uint32_t max_iter) {
  MultilevelControl control;
  control.max_iter = max_iter;
  control.tolerance = kNoStop;
  std::vector<double> parameters(data.n_parameter()), group_posterior(25 * 2),
      posterior(p.n_data * p.n_cluster), ln_l(1), n_iter(1);
  const MultilevelResults results{parameters, group_posterior, posterior,
                                  ln_l, n_iter};
  const std::vector<std::uint32_t> seed{7};
  const Window window =
      Count([&] { FitMultilevel(data, control, seed, results); });
  EXPECT_EQ(n_iter[0], max_iter);
  return window.n_allocation;
}

// The multilevel fitter: a fit of 60 iterations allocates what one of 2
// does (its workers' buffers), with and without missing answers, with a
// person covariate and with a group covariate of the group class shares.
std::int64_t MultilevelAllocations(const Problem& p, bool has_covariate,
                                   bool is_missing, bool has_group_covariate,
                                   std::uint32_t max_iter) {
  std::vector<int> responses = p.responses;
  if (is_missing) {
    responses[0] = 0;
  }
  const std::vector<int> group = TwentyFiveGroups(p);
  MultilevelData data{
      FitData::Categorical(responses, p.n_outcomes(), p.n_data, p.n_cluster)
          .with_features(p.features, has_covariate ? 2 : 1),
      group, 25, 2, is_missing};
  std::vector<double> group_features(25 * 2, 1.0);
  for (std::size_t j = 0; j < 25; ++j) {
    group_features[25 + j] = static_cast<double>(j % 5) - 2.0;
  }
  if (has_group_covariate) {
    data.group_features = group_features;
    data.n_group_feature = 2;
  }
  return CountMultilevelFit(p, data, max_iter);
}

TEST(EmAllocation, MultilevelFitAllocatesNothingPerIteration) {
  const Problem p(500, 8, 3, 1);
  for (const bool has_covariate : {false, true}) {
    for (const bool is_missing : {false, true}) {
      for (const bool has_group_covariate : {false, true}) {
        EXPECT_EQ(MultilevelAllocations(p, has_covariate, is_missing,
                                        has_group_covariate, 2),
                  MultilevelAllocations(p, has_covariate, is_missing,
                                        has_group_covariate, 60))
            << has_covariate << is_missing << has_group_covariate;
      }
    }
  }
}

// The multilevel fitter over the mixed kind (categorical items, two
// normal items and a count item): a fit of 60 iterations allocates what
// one of 2 does, with and without missing values, for each covariance
// structure.
std::int64_t MultilevelMixedAllocations(const Problem& p, bool is_missing,
                                        NormalCovariance covariance,
                                        std::uint32_t max_iter) {
  std::mt19937_64 rng(3);
  const MixedRows mixed(p, covariance, is_missing, rng);
  const std::vector<int> group = TwentyFiveGroups(p);
  const NOutcomes outcomes(mixed.counts.data(), mixed.counts.size());
  const MixedValues values = mixed.values();
  const MultilevelData data{
      FitData::Categorical(Span<const int>(), outcomes, p.n_data, p.n_cluster)
          .with_mixed(&values),
      group, 25, 2, is_missing};
  return CountMultilevelFit(p, data, max_iter);
}

TEST(EmAllocation, MultilevelMixedFitAllocatesNothingPerIteration) {
  const Problem p(500, 8, 3, 1);
  for (const auto covariance :
       {NormalCovariance::kZero, NormalCovariance::kEqual,
        NormalCovariance::kVarying}) {
    for (const bool is_missing : {false, true}) {
      EXPECT_EQ(MultilevelMixedAllocations(p, is_missing, covariance, 2),
                MultilevelMixedAllocations(p, is_missing, covariance, 60))
          << static_cast<int>(covariance) << is_missing;
    }
  }
}

}  // namespace
}  // namespace quillon
