// The two threaded drivers on 4 and 8 threads, with and without a worker
// that fails, and with the calling thread working or only supervising (as
// it does under a stop check that R's interrupt answers): every repetition
// or sample runs exactly once and the results match one thread; a failure
// stops the others, reaches the caller and leaves no thread behind. These
// run under ThreadSanitizer and AddressSanitizer too, where a data race or a
// use after free of the shared state shows. No test counts on a thread's
// speed: where an order matters, work waits for the event it must follow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "blrt/blrt.h"
#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_regress.h"
#include "model/worker_threads.h"
#include "blrt_test_models.h"
#include "em_test_data.h"
#include "thread_sync.h"

namespace quillon {
namespace {

// The stop signal a driver hands each fitter before its generator.
struct StopFlagOf : EmAlgorithm {
  static const std::atomic<bool>& Get(const EmAlgorithm& fitter) {
    return *(fitter.*(&StopFlagOf::stop_flag));
  }
};

// The driver with a generator hand-out that counts the repetitions it starts
// and throws for one of them, however the threads are scheduled: the failing
// repetition waits until every earlier one has started (all were taken
// before it), and a repetition taken after it waits until the failure has
// raised the stop, so it is surely in hand when the stop comes. How many
// started then says whether the stop was heeded.
class FailingArray : public EmAlgorithmArray {
 public:
  using EmAlgorithmArray::EmAlgorithmArray;
  std::size_t failing_rep = SIZE_MAX;
  std::atomic<std::size_t> n_started{0};
  std::atomic<std::size_t> n_started_before{0};

 protected:
  void SetFitterRng(std::size_t rep_index, EmAlgorithm& fitter) override {
    n_started.fetch_add(1);
    if (rep_index < failing_rep) {
      n_started_before.fetch_add(1);
    }
    if (rep_index == failing_rep) {
      test::WaitFor(n_started_before, failing_rep);
      throw std::runtime_error("no generator for this repetition");
    }
    if (failing_rep != SIZE_MAX && rep_index > failing_rep) {
      test::WaitFor(StopFlagOf::Get(fitter));
    }
    EmAlgorithmArray::SetFitterRng(rep_index, fitter);
  }
};

struct FitOutputs {
  std::vector<double> posterior, prior, probs, coeff, best_initial, ln_l;
  std::size_t best_rep = 0;
};

// Threads, and whether the calling thread only supervises.
using Threading = std::tuple<std::size_t, bool>;

// A stop check that never asks to stop: the calling thread waits and asks,
// all workers are started threads.
StopCheck Supervise(bool is_supervised) {
  return is_supervised ? StopCheck([] { return false; }) : StopCheck();
}

std::string ThreadingName(const ::testing::TestParamInfo<Threading>& info) {
  return std::to_string(std::get<0>(info.param)) + "Threads" +
         (std::get<1>(info.param) ? "Supervised" : "");
}

class ThreadedFitTest : public ::testing::TestWithParam<Threading> {
 protected:
  static constexpr std::size_t kCluster = 3, kRep = 24;

  void SetUp() override {
    set = test::MakeRegressData(150, 4, 5);
    initial = test::MakeInitialProb(set.data, kCluster, kRep, 8);
  }

  // Fits the regression model; failing_rep names a repetition that fails.
  FitOutputs Fit(std::size_t n_thread, bool is_supervised,
                 std::size_t failing_rep, std::size_t* n_started = nullptr) {
    FitOutputs out;
    const std::size_t n_data = set.data.n_data;
    out.posterior.assign(n_data * kCluster, 0.0);
    out.prior.assign(n_data * kCluster, 0.0);
    out.probs.assign(initial.size() / kRep, 0.0);
    out.coeff.assign(2 * (kCluster - 1), 0.0);
    out.best_initial.assign(initial.size() / kRep, 0.0);
    out.ln_l.assign(kRep, 0.0);
    FailingArray driver(set.features, set.data.responses, initial, n_data, 2,
                        set.data.n_outcomes(), kCluster, kRep, n_thread, 200,
                        1e-8, out.posterior, out.prior, out.probs, out.coeff);
    driver.failing_rep = failing_rep;
    driver.set_stop_check(Supervise(is_supervised));
    std::seed_seq seq{3, 1, 4};
    driver.SetSeed(seq);
    driver.set_best_initial_prob(out.best_initial);
    driver.set_ln_l_array(out.ln_l);
    try {
      driver.Fit<EmAlgorithmRegress>();
    } catch (...) {
      if (n_started != nullptr) *n_started = driver.n_started.load();
      throw;
    }
    out.best_rep = driver.get_best_rep_index();
    if (n_started != nullptr) *n_started = driver.n_started.load();
    return out;
  }

  test::RegressData set;
  std::vector<double> initial;
};

TEST_P(ThreadedFitTest, EveryRepetitionRunsOnceAndMatchesOneThread) {
  std::size_t n_started = 0;
  const auto [n_thread, is_supervised] = GetParam();
  const FitOutputs one = Fit(1, false, SIZE_MAX);
  const FitOutputs many = Fit(n_thread, is_supervised, SIZE_MAX, &n_started);
  EXPECT_EQ(n_started, kRep);
  EXPECT_EQ(many.ln_l, one.ln_l);
  EXPECT_EQ(many.best_rep, one.best_rep);
  EXPECT_EQ(many.posterior, one.posterior);
  EXPECT_EQ(many.prior, one.prior);
  EXPECT_EQ(many.probs, one.probs);
  EXPECT_EQ(many.coeff, one.coeff);
  EXPECT_EQ(many.best_initial, one.best_initial);
}

TEST_P(ThreadedFitTest, AFailedRepetitionStopsTheOthersAndReachesTheCaller) {
  const auto [n_thread, is_supervised] = GetParam();
  // First, in the middle and last: the failing one may be taken by any
  // worker, before or after all the others have started.
  for (std::size_t failing : {std::size_t{0}, kRep / 2, kRep - 1}) {
    std::size_t n_started = 0;
    try {
      Fit(n_thread, is_supervised, failing, &n_started);
      ADD_FAILURE() << "no exception, repetition " << failing;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no generator for this repetition");
    }
    // Every repetition before the failing one has started; after it, each
    // of the other n_thread - 1 workers holds at most one, and takes none
    // once it sees the stop. So at most failing + n_thread have started.
    EXPECT_LE(n_started, failing + n_thread) << failing;
    EXPECT_GE(n_started, failing + 1) << failing;
  }
}

// Repetition 0 is held back until the others have published; all start from
// the same probabilities, so every log-likelihood is equal and the kept
// repetition must still be 0, as on one thread.
class SlowFirstArray : public EmAlgorithmArray {
 public:
  using EmAlgorithmArray::EmAlgorithmArray;

 protected:
  void SetFitterRng(std::size_t rep_index, EmAlgorithm& fitter) override {
    if (rep_index == 0) {
      // A worker asks for a next repetition after publishing its last, and
      // each of the n_thread workers asks once more than it runs: once all
      // but this one have found nothing left, every other repetition has
      // been published.
      test::WaitFor(n_rep_done, control.n_rep + control.n_thread - 1);
    }
    EmAlgorithmArray::SetFitterRng(rep_index, fitter);
  }
};

TEST_P(ThreadedFitTest, ATieIsWonByTheLowestRepetitionWhoeverPublishesFirst) {
  const auto [n_thread, is_supervised] = GetParam();
  const std::size_t block = initial.size() / kRep;
  std::vector<double> same(initial.size());
  for (std::size_t r = 0; r < kRep; ++r) {
    std::copy(initial.begin(), initial.begin() + block,
              same.begin() + r * block);
  }
  const std::size_t n_data = set.data.n_data;
  std::vector<double> posterior(n_data * kCluster), prior(n_data * kCluster),
      probs(block), best_initial(block), ln_l(kRep);
  SlowFirstArray driver(set.data.responses, same, n_data,
                        set.data.n_outcomes(), kCluster, kRep, n_thread, 50,
                        1e-8, posterior, prior, probs);
  driver.set_stop_check(Supervise(is_supervised));
  std::seed_seq seq{2};
  driver.SetSeed(seq);
  driver.set_ln_l_array(ln_l);
  driver.set_best_initial_prob(best_initial);
  driver.Fit<EmAlgorithm>();
  ASSERT_EQ(ln_l, std::vector<double>(kRep, ln_l[0]));
  EXPECT_EQ(driver.get_best_rep_index(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FourAndEightThreads, ThreadedFitTest,
                         ::testing::Combine(::testing::Values(4, 8),
                                            ::testing::Bool()),
                         ThreadingName);

// The bootstrap test of the shared two-against-three-class models.
std::vector<double> RunBlrt(std::size_t n_data, std::size_t n_bootstrap,
                            std::size_t n_thread, bool is_supervised) {
  std::vector<double> ratio(n_bootstrap, -1.0);
  Blrt blrt(test::kBlrtPriorNull, test::kBlrtProbNull, test::kBlrtPriorAlt,
            test::kBlrtProbAlt, n_data,
            NOutcomes(test::kBlrtCounts.data(), test::kBlrtCounts.size()),
            n_bootstrap, 2, n_thread, 100, 1e-8, ratio);
  std::seed_seq seq{11, 12};
  blrt.SetSeed(seq);
  blrt.set_stop_check(Supervise(is_supervised));
  blrt.Run();
  return ratio;
}

class ThreadedBlrtTest : public ::testing::TestWithParam<Threading> {};

TEST_P(ThreadedBlrtTest, EverySampleIsFilledAndMatchesOneThread) {
  const auto [n_thread, is_supervised] = GetParam();
  const std::vector<double> one = RunBlrt(80, 20, 1, false);
  const std::vector<double> many = RunBlrt(80, 20, n_thread, is_supervised);
  for (double value : many) {
    EXPECT_NE(value, -1.0);
  }
  EXPECT_EQ(many, one);
}

TEST_P(ThreadedBlrtTest, AFailureOnEveryWorkerAtOnceReachesTheCaller) {
  // A sample of 2^61 observations cannot be held: every worker fails while
  // allocating, together, and exactly one failure is rethrown.
  const auto [n_thread, is_supervised] = GetParam();
  EXPECT_THROW(RunBlrt(std::size_t{1} << 61, 30, n_thread, is_supervised),
               std::length_error);
}

INSTANTIATE_TEST_SUITE_P(FourAndEightThreads, ThreadedBlrtTest,
                         ::testing::Combine(::testing::Values(4, 8),
                                            ::testing::Bool()),
                         ThreadingName);

// The queue both drivers share, with a single item that fails: the others
// finish the item in hand and take no new one; the failure reaches the
// caller once all are joined, and no item runs twice.
//
// What the queue guarantees is relative to the stop, not to the failing
// item: a worker checks the stop before each item, so once the stop is
// raised the n_thread - 1 other workers may each finish the item in hand
// but start no other. Between taking the failing item and raising the stop
// its worker may be descheduled for any time, while the others (seeing no
// stop yet) rightly go on. So items taken after the failing one are held
// here until the stop is raised: they are then exactly the items in hand.
// And the failing item waits until every earlier one (all taken before it)
// has run, since a worker that took one could otherwise see the stop first.
class WorkerQueueTest : public ::testing::TestWithParam<Threading> {};

TEST_P(WorkerQueueTest, OneFailingItemStopsTheQueue) {
  const auto [n_thread, is_supervised] = GetParam();
  const std::size_t n_item = 60;
  for (std::size_t failing : {std::size_t{0}, std::size_t{27}, n_item - 1}) {
    WorkerErrors errors;
    std::atomic<std::size_t> next{0};
    std::vector<std::atomic<int>> runs(n_item);
    std::atomic<std::size_t> n_run_before{0};
    auto work = [&] {
      for (std::size_t i = next++; i < n_item && !errors.is_stopping();
           i = next++) {
        runs[i].fetch_add(1);
        if (i < failing) {
          n_run_before.fetch_add(1);
        }
        if (i == failing) {
          test::WaitFor(n_run_before, failing);
          throw std::out_of_range("item failed");
        }
        if (i > failing) {
          test::WaitFor(errors.stop_flag());
        }
      }
    };
    EXPECT_THROW(RunWorkers(n_thread, errors, work, Supervise(is_supervised)),
                 std::out_of_range);
    std::size_t n_run = 0, n_run_after = 0;
    for (std::size_t i = 0; i < n_item; ++i) {
      EXPECT_LE(runs[i].load(), 1) << i;
      n_run += static_cast<std::size_t>(runs[i].load());
      if (i > failing) {
        n_run_after += static_cast<std::size_t>(runs[i].load());
      }
    }
    EXPECT_EQ(runs[failing].load(), 1);
    EXPECT_EQ(n_run_before.load(), failing) << failing;
    EXPECT_LE(n_run_after, n_thread - 1) << failing;
    EXPECT_LE(n_run, failing + n_thread) << failing;
  }
}

TEST_P(WorkerQueueTest, WithoutFailureEveryItemRunsOnce) {
  WorkerErrors errors;
  std::atomic<std::size_t> next{0};
  std::vector<std::atomic<int>> runs(500);
  auto work = [&] {
    for (std::size_t i = next++; i < runs.size() && !errors.is_stopping();
         i = next++) {
      runs[i].fetch_add(1);
    }
  };
  RunWorkers(std::get<0>(GetParam()), errors, work,
             Supervise(std::get<1>(GetParam())));
  for (const auto& count : runs) {
    EXPECT_EQ(count.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(FourAndEightThreads, WorkerQueueTest,
                         ::testing::Combine(::testing::Values(4, 8),
                                            ::testing::Bool()),
                         ThreadingName);

}  // namespace
}  // namespace quillon
