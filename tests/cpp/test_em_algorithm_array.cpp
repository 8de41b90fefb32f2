// The threaded multi-start driver: reproducibility across thread counts,
// scheduling, the kept repetition, and failures on worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "thread_sync.h"

namespace quillon {
namespace test {
template <typename T>
struct KindOf {
  using type = T;
};
}  // namespace test
namespace {

// Which thread ran which repetition, for fitters that report it.
struct Schedule {
  std::mutex lock;
  std::vector<std::size_t> order;
  std::map<std::size_t, std::thread::id> thread_of;
  const double* first_block = nullptr;
  std::size_t block = 0;
};
Schedule* schedule = nullptr;

// Records its repetition (from the position of its starting block) and its
// thread, then calls `hold` (a test's wait for an event) if set, and
// optionally throws on one repetition; the repetitions after that one wait
// for the stop its failure raises, so they are in hand when it comes.
class RecordingFitter : public EmAlgorithm {
 public:
  using EmAlgorithm::EmAlgorithm;
  static inline std::size_t failing_rep = SIZE_MAX;
  static inline std::function<void(std::size_t)> hold;

 protected:
  void InitPrior() override {
    const std::size_t rep = static_cast<std::size_t>(
        (initial_prob.data() - schedule->first_block) / schedule->block);
    {
      std::lock_guard<std::mutex> guard(schedule->lock);
      schedule->order.push_back(rep);
      schedule->thread_of[rep] = std::this_thread::get_id();
    }
    if (hold) {
      hold(rep);
    }
    if (rep == failing_rep) {
      throw std::runtime_error("repetition failed");
    }
    if (failing_rep != SIZE_MAX && rep > failing_rep) {
      test::WaitFor(*stop_flag);
    }
    EmAlgorithm::InitPrior();
  }
};

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set = test::MakeRegressData(120, 5, 31);
    Resize(8);
    RecordingFitter::failing_rep = SIZE_MAX;
    RecordingFitter::hold = nullptr;
    schedule = &record;
  }
  void TearDown() override {
    schedule = nullptr;
    RecordingFitter::hold = nullptr;
  }

  void Resize(std::size_t n_rep) {
    this->n_rep = n_rep;
    initial = test::MakeInitialProb(set.data, n_cluster, n_rep, 3);
    block = initial.size() / n_rep;
    record.first_block = initial.data();
    record.block = block;
    posterior.assign(set.data.n_data * n_cluster, -1.0);
    prior.assign(set.data.n_data * n_cluster, -1.0);
    probs.assign(block, -1.0);
    coeff.assign(2 * (n_cluster - 1), -1.0);
    best_initial.assign(block, -1.0);
    ln_l.assign(n_rep, -1.0);
  }

  std::unique_ptr<EmAlgorithmArray> MakeDriver(
      std::size_t n_thread, bool is_seeded = true,
      std::uint32_t max_iter = 300, double tolerance = 1e-9) {
    auto driver = std::make_unique<EmAlgorithmArray>(
        set.features, set.data.responses, initial, set.data.n_data, 2,
        set.data.n_outcomes(), n_cluster, n_rep, n_thread, max_iter,
        tolerance, posterior, prior, probs, coeff);
    if (is_seeded) {
      std::seed_seq seq{20, 24};
      driver->SetSeed(seq);
    }
    driver->set_best_initial_prob(best_initial);
    driver->set_ln_l_array(ln_l);
    return driver;
  }

  test::RegressData set;
  std::size_t n_cluster = 3, n_rep = 0, block = 0;
  std::vector<double> initial, posterior, prior, probs, coeff, best_initial,
      ln_l;
  Schedule record;
};

// Starting probabilities that make observation 0 impossible in repetition
// `rep`, which then restarts from its seeded generator.
void MakeImpossible(test::RegressData& set, std::vector<double>& initial,
                    std::size_t block, std::size_t n_cluster,
                    std::size_t rep) {
  const int y = set.data.responses[0];
  for (std::size_t c = 0; c < n_cluster; ++c) {
    double* column = initial.data() + rep * block + c * (block / n_cluster);
    for (int k = 0; k < 3; ++k) {
      column[k] = k + 1 == y ? 0.0 : 0.5;
    }
  }
}

// Fits with kind T on 1, 2 and 4 threads; the vectors are the driver's
// outputs, which must be the same to the bit.
template <typename T, typename Make>
void ExpectSameForEveryThreadCount(
    const std::vector<const std::vector<double>*>& outputs, const Make& make) {
  std::vector<std::vector<double>> reference;
  double reference_optimal = 0.0;
  for (std::size_t n_thread : {1, 2, 4}) {
    auto driver = make(n_thread);
    driver->template Fit<T>();
    if (n_thread == 1) {
      for (const std::vector<double>* output : outputs) {
        reference.push_back(*output);
      }
      reference_optimal = driver->get_optimal_ln_l();
      continue;
    }
    EXPECT_EQ(driver->get_optimal_ln_l(), reference_optimal) << n_thread;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      EXPECT_EQ(*outputs[k], reference[k]) << n_thread << " threads, output "
                                           << k;
    }
  }
}

TEST_F(ArrayTest, SameSeedSameResultsForOneTwoAndFourThreads) {
  Resize(12);
  MakeImpossible(set, initial, block, n_cluster, 5);
  MakeImpossible(set, initial, block, n_cluster, 9);
  auto make = [this](std::size_t n_thread) { return MakeDriver(n_thread); };
  const std::vector<const std::vector<double>*> outputs = {
      &ln_l, &probs, &posterior, &prior, &best_initial};
  ExpectSameForEveryThreadCount<EmAlgorithm>(outputs, make);
  ExpectSameForEveryThreadCount<EmAlgorithmNan>(outputs, make);
  ExpectSameForEveryThreadCount<EmAlgorithmRegress>(outputs, make);
  ExpectSameForEveryThreadCount<EmAlgorithmNanRegress>(outputs, make);
}

// The posterior and prior of the kept repetition are those of a fitter that
// runs that repetition alone, to the bit, also when a later repetition ran
// in the same arrays (one thread) or on another worker.
template <typename T>
void ExpectKeptRepetitionsOwnFit(test::RegressData& set,
                                 const std::vector<double>& initial,
                                 std::size_t n_cluster, std::size_t n_rep,
                                 std::size_t n_thread) {
  const std::size_t n_data = set.data.n_data;
  const std::size_t block = initial.size() / n_rep;
  std::vector<double> posterior(n_data * n_cluster, -1.0),
      prior(n_data * n_cluster, -1.0), probs(block, -1.0), coeff;
  EmAlgorithmArray driver(set.data.responses, initial, n_data,
                          set.data.n_outcomes(), n_cluster, n_rep, n_thread,
                          300, 1e-9, posterior, prior, probs);
  std::seed_seq seq{20, 24};
  driver.SetSeed(seq);
  driver.template Fit<T>();
  const std::size_t best = driver.get_best_rep_index();
  if (n_thread == 1) {
    // Otherwise the test would not show the posterior being made again.
    ASSERT_NE(best, n_rep - 1);
  }
  std::vector<std::uint32_t> seeds(n_rep);
  std::seed_seq same{20, 24};
  same.generate(seeds.begin(), seeds.end());
  std::vector<double> alone_posterior(posterior.size()),
      alone_prior(prior.size()), alone_probs(block);
  T alone(set.data.responses,
          Span<const double>(initial).subspan(best * block, block), n_data,
          set.data.n_outcomes(), n_cluster, 300, 1e-9, alone_posterior,
          alone_prior, alone_probs);
  alone.set_seed(seeds[best]);
  alone.Fit();
  EXPECT_EQ(driver.get_optimal_ln_l(), alone.get_ln_l());
  EXPECT_EQ(posterior, alone_posterior) << n_thread;
  EXPECT_EQ(prior, alone_prior) << n_thread;
  EXPECT_EQ(probs, alone_probs) << n_thread;
}

// The stopping rule of batched starts, case by case: the best value must be
// reached by kMinBest (3) starts and known before the last batch (index
// n_before on); the first batch never settles it, however many agree.
TEST(MaximumSettledTest, NeedsThreeStartsAndABatchThatFindsNothingHigher) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> ln_l;
    std::size_t n_before;
    bool is_settled;
  };
  const std::vector<Case> cases = {
      {"first batch, best reached by all", {-10, -10, -10, -10, -10}, 0,
       false},
      {"first batch, best reached by two of three", {-10, -10, -12}, 0,
       false},
      {"last batch found the known best again",
       {-10, -12, -12, -12, -10, -12, -10, -12}, 4, true},
      {"last batch found a higher value", {-12, -12, -12, -12, -10, -10, -10,
                                           -12}, 4, false},
      {"known best, but only two starts reach it",
       {-10, -12, -12, -12, -10, -12, -12, -12}, 4, false},
      {"the same maximum within 1e-6 relative",
       {-1000, -1000.0003, -1200, -1200, -999.9997, -1200}, 3, true},
      {"values 1e-6 relative apart or more are not the same",
       {-1000, -1000.002, -1200, -1200, -999.998, -1200}, 3, false},
      {"near 0 the tolerance is 1e-6 absolute",
       {-1e-3, -1e-3 + 4e-7, -1, -1, -1e-3 - 4e-7, -1}, 3, true},
      {"failed starts count for nothing", {-10, -inf, nan, -10, nan, nan}, 3,
       false},
      {"failed starts in the last batch", {-10, -10, -10, nan, -inf}, 3,
       true},
      {"every start failed", {-inf, nan, -inf}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmAlgorithmArray::IsMaximumSettled(c.ln_l, c.n_before),
              c.is_settled)
        << c.what;
  }
}

// Batched starts: the repetitions run are a prefix, each fitted as without
// batches (the same log-likelihoods, to the bit), and the batches and the
// kept repetition do not depend on the number of threads. With a batch of
// one the rule is asked after every start, so at least kMinBest run.
TEST_F(ArrayTest, BatchesRunAPrefixOfTheStartsWhateverTheThreads) {
  Resize(12);
  auto all = MakeDriver(1);
  all->Fit<EmAlgorithmNan>();
  const std::vector<double> every_ln_l = ln_l;
  for (std::size_t batch : {1, 2, 5}) {
    std::size_t n_run = 0;
    std::size_t kept = 0;
    for (std::size_t n_thread : {1, 2, 4}) {
      ln_l.assign(n_rep, 1.0);
      auto driver = MakeDriver(n_thread);
      driver->set_batch_size(batch);
      driver->Fit<EmAlgorithmNan>();
      const std::size_t run = driver->get_n_rep_run();
      if (n_thread == 1) {
        n_run = run;
        kept = driver->get_best_rep_index();
      }
      EXPECT_EQ(run, n_run) << batch << " " << n_thread;
      EXPECT_EQ(driver->get_best_rep_index(), kept) << batch;
      EXPECT_GE(run, EmAlgorithmArray::kMinBest);
      EXPECT_TRUE(run == n_rep || run % batch == 0) << batch;
      for (std::size_t r = 0; r < n_rep; ++r) {
        if (r < run) {
          EXPECT_EQ(ln_l[r], every_ln_l[r]) << batch << " " << r;
        } else {
          EXPECT_EQ(ln_l[r], 1.0) << "repetition " << r << " ran";
        }
      }
      // The rule held where the batches stopped, and not one batch earlier.
      if (run < n_rep) {
        const Span<const double> done(every_ln_l);
        EXPECT_TRUE(EmAlgorithmArray::IsMaximumSettled(done.subspan(0, run),
                                                       run - batch));
        if (run > batch) {
          EXPECT_FALSE(EmAlgorithmArray::IsMaximumSettled(
              done.subspan(0, run - batch), run - 2 * batch));
        }
      }
    }
  }
}

// The bound on a start's final log-likelihood, by hand: with gains that
// halve, the remainder after the last gain d is d * 0.5 / 0.5 = d, taken
// kSafety (10) times; the largest ratio of the window counts.
TEST(AbandonRuleTest, BoundsTheFinalValueFromTheLastGains) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> gains;
    double bound;
  };
  const std::vector<Case> cases = {
      {"halving", {128, 64, 32, 16, 8, 4, 2, 1}, -100.0 + 10.0 * 1.0},
      // Ratios 0.5 and 0.9: r = 0.9, remainder 0.9 * 9 = 8.1.
      {"largest ratio", {128, 64, 32, 16, 8, 4, 2, 0.9 * 2},
       -100.0 + 10.0 * 1.8 * 9.0},
      {"three gains", {4, 2, 1}, -100.0 + 10.0 * 1.0},
      {"one gain", {1}, kNone},
      {"a gain of 0", {128, 64, 32, 16, 0, 4, 2, 1}, kNone},
      {"a growing gain", {1, 2, 1, 0.5, 0.25, 0.125, 0.0625, 0.03125},
       kNone},
      {"no sign of convergence", {1, 1, 1, 1, 1, 1, 1, 1}, kNone},
  };
  for (const Case& c : cases) {
    const double bound =
        AbandonRule::Bound(c.gains.data(), c.gains.size(), -100.0);
    if (std::isinf(c.bound)) {
      EXPECT_EQ(bound, kNone) << c.name;
    } else {
      EXPECT_NEAR(bound, c.bound, 1e-12) << c.name;
    }
  }
  // Below the reference by what separates two starts at one maximum.
  EXPECT_DOUBLE_EQ(AbandonRule::Threshold(-2000.0), -2000.0 - 2e-3);
  EXPECT_DOUBLE_EQ(AbandonRule::Threshold(-0.5), -0.5 - 1e-6);
  EXPECT_EQ(AbandonRule::Threshold(-kNone), -kNone);
  EXPECT_EQ(AbandonRule::Threshold(std::nan("")), -kNone);
}

// Abandoning on a fixture with starts that crawl to lower maxima: the same
// starts are abandoned, with the same reported values and the same kept fit,
// on 1, 2 and 4 threads, alone and in batches; every start not abandoned
// reports exactly its fit without abandonment, and the kept fit is the one
// kept without abandonment.
TEST_F(ArrayTest, AbandonsTheSameStartsAndKeepsTheSameFitOnAnyThreads) {
  Resize(24);
  const std::uint32_t max_iter = 3000;
  auto run = [&](std::size_t n_thread, bool is_abandoning,
                 std::size_t batch, auto kind) {
    using T = typename decltype(kind)::type;
    struct Out {
      std::vector<double> ln_l, n_iter, probs, posterior, prior, initial;
      std::vector<int> status;
      std::size_t best, n_abandoned, n_run;
    } out;
    out.n_iter.assign(n_rep, -1.0);
    out.status.assign(n_rep, -1);
    ln_l.assign(n_rep, -1.0);
    EmAlgorithmArray driver(set.features, set.data.responses, initial,
                            set.data.n_data, 2, set.data.n_outcomes(),
                            n_cluster, n_rep, n_thread, max_iter, 1e-9,
                            posterior, prior, probs, coeff);
    std::seed_seq seq{20, 24};
    driver.SetSeed(seq);
    driver.set_best_initial_prob(best_initial);
    driver.set_ln_l_array(ln_l);
    driver.set_n_iter_array(out.n_iter);
    driver.set_finished_array(out.status);
    driver.set_abandon(is_abandoning);
    driver.set_batch_size(batch);
    driver.template Fit<T>();
    out.ln_l = ln_l;
    out.probs = probs;
    out.posterior = posterior;
    out.prior = prior;
    out.initial = best_initial;
    out.best = driver.get_best_rep_index();
    out.n_abandoned = driver.get_n_abandoned();
    out.n_run = driver.get_n_rep_run();
    EXPECT_EQ(driver.get_optimal_ln_l(), ln_l[out.best]);
    return out;
  };
  auto check_kind = [&](auto kind, const char* name) {
    const auto plain = run(1, false, 0, kind);
    for (std::size_t batch : {0, 5}) {
      const auto one = run(1, true, batch, kind);
      // The fixture holds starts that crawl to a lower maximum after a
      // better one was found.
      ASSERT_GT(one.n_abandoned, 0u) << name << " batch " << batch;
      std::size_t n_marked = 0;
      for (std::size_t r = 0; r < one.n_run; ++r) {
        if (one.status[r] == 2) {
          ++n_marked;
          // Stopped at a checkpoint, on the way to its own lower end.
          EXPECT_EQ(static_cast<std::uint32_t>(one.n_iter[r]) %
                        AbandonRule::kInterval,
                    0u) << name << " " << r;
          EXPECT_LT(one.n_iter[r], plain.n_iter[r]) << name << " " << r;
          EXPECT_LE(one.ln_l[r], plain.ln_l[r]) << name << " " << r;
          EXPECT_LT(plain.ln_l[r], plain.ln_l[plain.best]) << name << " " << r;
        } else {
          EXPECT_EQ(one.status[r], 1) << name << " " << r;
          EXPECT_EQ(one.ln_l[r], plain.ln_l[r]) << name << " " << r;
          EXPECT_EQ(one.n_iter[r], plain.n_iter[r]) << name << " " << r;
        }
      }
      EXPECT_EQ(n_marked, one.n_abandoned) << name;
      EXPECT_EQ(one.best, plain.best) << name;
      EXPECT_EQ(one.probs, plain.probs) << name;
      EXPECT_EQ(one.posterior, plain.posterior) << name;
      EXPECT_EQ(one.prior, plain.prior) << name;
      EXPECT_EQ(one.initial, plain.initial) << name;
      for (std::size_t n_thread : {2, 4}) {
        const auto many = run(n_thread, true, batch, kind);
        EXPECT_EQ(many.n_run, one.n_run) << name << " " << n_thread;
        EXPECT_EQ(many.status, one.status) << name << " " << n_thread;
        EXPECT_EQ(many.ln_l, one.ln_l) << name << " " << n_thread;
        EXPECT_EQ(many.n_iter, one.n_iter) << name << " " << n_thread;
        EXPECT_EQ(many.best, one.best) << name << " " << n_thread;
        EXPECT_EQ(many.probs, one.probs) << name << " " << n_thread;
        EXPECT_EQ(many.posterior, one.posterior) << name << " " << n_thread;
        EXPECT_EQ(many.prior, one.prior) << name << " " << n_thread;
        EXPECT_EQ(many.initial, one.initial) << name << " " << n_thread;
      }
    }
  };
  check_kind(test::KindOf<EmAlgorithm>(), "complete");
  check_kind(test::KindOf<EmAlgorithmNan>(), "missing");
  check_kind(test::KindOf<EmAlgorithmRegress>(), "regression");
}

TEST_F(ArrayTest, TheOutputsAreTheKeptRepetitionsOwnFit) {
  Resize(7);
  for (std::size_t n_thread : {1, 3}) {
    ExpectKeptRepetitionsOwnFit<EmAlgorithm>(set, initial, n_cluster, n_rep,
                                             n_thread);
    ExpectKeptRepetitionsOwnFit<EmAlgorithmNan>(set, initial, n_cluster,
                                                n_rep, n_thread);
  }
}

TEST_F(ArrayTest, KeepsTheBestRepetitionAndEveryLogLikelihood) {
  Resize(6);
  MakeImpossible(set, initial, block, n_cluster, 4);
  auto driver = MakeDriver(2);
  driver->Fit<EmAlgorithmRegress>();
  const std::size_t best = driver->get_best_rep_index();
  for (double value : ln_l) {
    EXPECT_LE(value, ln_l[best]);
  }
  EXPECT_EQ(driver->get_optimal_ln_l(), ln_l[best]);
  // A restart in a repetition that may well not be kept still shows.
  EXPECT_TRUE(driver->get_has_restarted());
  // The outputs are the kept repetition's own model.
  EXPECT_NEAR(test::LogLikelihood(set.data, probs, prior, n_cluster),
              ln_l[best], 1e-8);
  if (best != 4) {
    EXPECT_TRUE(std::equal(best_initial.begin(), best_initial.end(),
                           initial.begin() + best * block));
  }
  EXPECT_NE(coeff, std::vector<double>(coeff.size(), -1.0));
}

TEST_F(ArrayTest, KindsWithoutRegressionLeaveTheCoefficientsAlone) {
  auto driver = MakeDriver(2);
  driver->Fit<EmAlgorithmNan>();
  EXPECT_EQ(coeff, std::vector<double>(coeff.size(), -1.0));
}

TEST_F(ArrayTest, OneThreadRunsInOrderAndTheLowestIndexWinsATie) {
  Resize(5);
  for (std::size_t r = 1; r < n_rep; ++r) {
    std::copy(initial.begin(), initial.begin() + block,
              initial.begin() + r * block);
  }
  auto driver = MakeDriver(1);
  driver->Fit<RecordingFitter>();
  EXPECT_EQ(record.order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (const auto& entry : record.thread_of) {
    EXPECT_EQ(entry.second, std::this_thread::get_id());
  }
  EXPECT_EQ(ln_l, std::vector<double>(n_rep, ln_l[0]));
  EXPECT_EQ(driver->get_best_rep_index(), 0u);
}

TEST_F(ArrayTest, OneRepetitionStartsNoThread) {
  Resize(1);
  auto driver = MakeDriver(8);
  driver->Fit<RecordingFitter>();
  ASSERT_EQ(record.order.size(), 1u);
  EXPECT_EQ(record.thread_of[0], std::this_thread::get_id());
  EXPECT_EQ(driver->get_best_rep_index(), 0u);
}

TEST_F(ArrayTest, WorkersShareTheRepetitionsEachRunOnce) {
  Resize(16);
  // The first three repetitions wait for one another: three in hand at once
  // are on three threads.
  test::Latch three(3);
  RecordingFitter::hold = [&three](std::size_t) { three.Arrive(); };
  auto driver = MakeDriver(3);
  driver->Fit<RecordingFitter>();
  std::multiset<std::size_t> done(record.order.begin(), record.order.end());
  for (std::size_t r = 0; r < n_rep; ++r) {
    EXPECT_EQ(done.count(r), 1u) << r;
  }
  std::set<std::thread::id> threads;
  for (const auto& entry : record.thread_of) {
    threads.insert(entry.second);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

TEST_F(ArrayTest, AFailureOnAWorkerStopsTheOthersAndReachesTheCaller) {
  Resize(40);
  RecordingFitter::failing_rep = 3;
  for (std::size_t n_thread : {1, 2, 4}) {
    record.order.clear();
    auto driver = MakeDriver(n_thread);
    try {
      driver->Fit<RecordingFitter>();
      ADD_FAILURE() << "no exception with " << n_thread << " threads";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "repetition failed");
    }
    // The others finish the repetition in hand and take no new one: of the
    // repetitions after the failing one, each other worker holds at most
    // one when the stop comes.
    const auto n_after = std::count_if(
        record.order.begin(), record.order.end(),
        [](std::size_t rep) { return rep > RecordingFitter::failing_rep; });
    EXPECT_LE(static_cast<std::size_t>(n_after), n_thread - 1) << n_thread;
    EXPECT_LE(record.order.size(), 3u + n_thread) << n_thread;
  }
}

TEST_F(ArrayTest, AFitterRefusedOnAWorkerIsAnOrdinaryError) {
  n_cluster = 1;
  Resize(6);
  auto driver = MakeDriver(4);
  EXPECT_THROW(driver->Fit<EmAlgorithmRegress>(), std::invalid_argument);
}

TEST_F(ArrayTest, ZeroThreadsOrRepetitionsFailBeforeAnyWork) {
  auto driver = MakeDriver(0);
  EXPECT_THROW(driver->Fit<EmAlgorithm>(), std::length_error);
  EXPECT_EQ(ln_l, std::vector<double>(n_rep, -1.0));
  n_rep = 0;
  auto empty = MakeDriver(2, false);
  EXPECT_THROW(empty->Fit<EmAlgorithm>(), std::length_error);
}

TEST_F(ArrayTest, AStopCheckThatSaysNoChangesNothing) {
  Resize(12);
  MakeImpossible(set, initial, block, n_cluster, 5);
  auto plain = MakeDriver(1);
  plain->Fit<EmAlgorithmRegress>();
  const std::vector<double> reference_ln_l = ln_l, reference_probs = probs;
  for (std::size_t n_thread : {1, 2, 4}) {
    ln_l.assign(n_rep, -1.0);
    probs.assign(block, -1.0);
    auto driver = MakeDriver(n_thread);
    driver->set_stop_check([] { return false; });
    driver->Fit<EmAlgorithmRegress>();
    EXPECT_EQ(ln_l, reference_ln_l) << n_thread;
    EXPECT_EQ(probs, reference_probs) << n_thread;
    EXPECT_EQ(driver->get_best_rep_index(), plain->get_best_rep_index());
  }
}

TEST_F(ArrayTest, UnderAStopCheckTheCallingThreadOnlyWaits) {
  Resize(16);
  // Two repetitions in hand at once are on two threads, and the first one
  // is held until the check has been asked, so it surely is.
  test::Latch two(2);
  std::atomic<bool> is_asked{false};
  RecordingFitter::hold = [&two, &is_asked](std::size_t rep) {
    two.Arrive();
    if (rep == 0) {
      test::WaitFor(is_asked);
    }
  };
  auto driver = MakeDriver(2);
  std::thread::id asked_on;
  driver->set_stop_check([&asked_on, &is_asked] {
    asked_on = std::this_thread::get_id();
    is_asked.store(true);
    return false;
  });
  driver->Fit<RecordingFitter>();
  std::set<std::thread::id> threads;
  for (const auto& entry : record.thread_of) {
    threads.insert(entry.second);
  }
  EXPECT_EQ(record.order.size(), 16u);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(asked_on, std::this_thread::get_id());
}

TEST_F(ArrayTest, AStopStopsEveryRepetitionAtItsNextIteration) {
  Resize(8);
  for (std::size_t n_thread : {1, 2, 4}) {
    // Repetitions that would run for 2^32 - 1 iterations: only the stop can
    // end them.
    auto driver = MakeDriver(n_thread, true, UINT32_MAX,
                             -std::numeric_limits<double>::infinity());
    int n_asked = 0;
    driver->set_stop_check([&n_asked] { return ++n_asked == 3; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(driver->Fit<EmAlgorithmRegress>(), Interrupted) << n_thread;
    const auto waited = std::chrono::steady_clock::now() - start;
    // Asked until it said yes, never again; no repetition was published.
    EXPECT_EQ(n_asked, 3) << n_thread;
    EXPECT_EQ(ln_l, std::vector<double>(n_rep, -1.0)) << n_thread;
    EXPECT_LT(waited, std::chrono::seconds(30)) << n_thread;
  }
}

TEST_F(ArrayTest, AFailingStopCheckIsReportedOnceTheWorkersAreJoined) {
  Resize(8);
  auto driver = MakeDriver(2, true, UINT32_MAX,
                           -std::numeric_limits<double>::infinity());
  driver->set_stop_check(
      []() -> bool { throw std::runtime_error("check failed"); });
  EXPECT_THROW(driver->Fit<EmAlgorithm>(), std::runtime_error);
}

TEST(ArrayNothingKept, AccessorsAreZeroAndNoOutputIsLeft) {
  // Every repetition fails for good: 1100 binary categories underflow.
  const std::size_t n_category = 1100, n_data = 2, n_rep = 2;
  std::vector<std::size_t> counts(n_category, 2);
  NOutcomes n_outcomes(counts.data(), counts.size());
  std::vector<int> responses(n_data * n_category, 1);
  std::mt19937_64 rng(1);
  std::vector<double> initial = RandomInitialProb(n_outcomes, 2, n_rep, rng);
  std::vector<double> posterior(n_data * 2, -1.0), prior(n_data * 2, -1.0),
      probs(initial.size() / n_rep, -1.0), ln_l(n_rep, 0.0);
  EmAlgorithmArray driver(responses, initial, n_data, n_outcomes, 2, n_rep, 2,
                          50, 1e-8, posterior, prior, probs);
  std::seed_seq seq{1};
  driver.SetSeed(seq);
  driver.set_ln_l_array(ln_l);
  driver.Fit<EmAlgorithm>();
  EXPECT_TRUE(std::isnan(ln_l[0]) && std::isnan(ln_l[1]));
  EXPECT_EQ(driver.get_optimal_ln_l(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(driver.get_best_rep_index(), 0u);
  EXPECT_EQ(driver.get_n_iter(), 0u);
  EXPECT_TRUE(driver.get_has_restarted());
  EXPECT_EQ(probs, std::vector<double>(probs.size(), -1.0));
  // No posterior or prior either: what a failed repetition left is cleared.
  for (const std::vector<double>* output : {&posterior, &prior}) {
    EXPECT_TRUE(std::all_of(output->begin(), output->end(),
                            [](double x) { return std::isnan(x); }));
  }
}

}  // namespace
}  // namespace quillon
