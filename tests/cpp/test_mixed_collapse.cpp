// Starts whose class collapses onto a point: a clump of identical values
// lets a class's variance fall to its floor and the log-likelihood climb far
// above any sound maximum. The multi-start drivers must rank such a start
// below every sound one (never kept while a sound one exists, never the
// reference that abandons sound starts), on one and two threads, with and
// without abandonment and in two stages; where every start collapses, the
// best of them is kept and said to be collapsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "em/em_algorithm_array.h"
#include "em/em_algorithm_array_serial.h"
#include "em/mixed_fitter.h"
#include "mixed_test_model.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/normal_item.h"

namespace quillon {
namespace {

using Fitter = MixedFitter<EmAlgorithm, false>;

// One normal item: 50 values near 0, 50 near 6 and three equal to 3 (the
// clump a class can collapse onto), fitted with 3 classes and a variance
// per class (VVI).
struct ClumpData {
  std::vector<double> rows = ClumpValues();
  std::vector<std::size_t> outcomes{2};
  std::size_t n_cluster = 3;

  std::size_t n() const { return rows.size(); }
  // The item's own (ML) variance, which the floor is relative to.
  double Variance() const {
    double mean = 0.0;
    for (const double x : rows) {
      mean += x;
    }
    mean /= static_cast<double>(n());
    double sum = 0.0;
    for (const double x : rows) {
      sum += (x - mean) * (x - mean);
    }
    return sum / static_cast<double>(n());
  }
};

// The fit data of `model`: its normal item's values, which `values` holds
// and must outlive the data.
FitData ClumpFitData(const ClumpData& model, const MixedValues& values) {
  return FitData::Categorical(Span<const int>(),
                              NOutcomes(model.outcomes.data(),
                                        model.outcomes.size()),
                              model.n(), model.n_cluster)
      .with_mixed(&values);
}

// Block of one start: (mean, variance) for each of the 3 classes.
using Start = std::vector<double>;
// Collapses: a class starts on the clump with a variance far below the
// spread of its neighbours.
const Start kCollapsing{0.0, 1.0, 6.0, 1.0, 3.0, 1e-4};
// Sound: the near-0 group split in two, the near-6 group whole.
const Start kSoundA{-0.8, 1.0, 0.8, 1.0, 6.0, 1.0};
// Sound: the near-6 group split in two.
const Start kSoundB{0.0, 1.0, 5.2, 1.0, 6.8, 1.0};

struct Outcome {
  std::vector<double> ln_l;
  std::vector<double> block;
  std::vector<double> posterior;
  double optimal = 0.0;
  std::size_t kept = 0;
  std::size_t n_collapsed = 0;
  bool is_kept_collapsed = false;
};

enum class Driver { kFit, kAbandon, kBatch, kTwoStage, kSerial };

Outcome FitStarts(const ClumpData& model, const std::vector<Start>& starts,
            Driver driver_kind, std::size_t n_thread) {
  const MixedValues values{Span<const double>(model.rows), 1, false};
  const FitData data = ClumpFitData(model, values);
  std::vector<double> initial;
  for (const Start& start : starts) {
    initial.insert(initial.end(), start.begin(), start.end());
  }
  const std::size_t n_rep = starts.size();
  Outcome out;
  out.ln_l.assign(n_rep, 0.0);
  out.block.assign(2 * model.n_cluster, 0.0);
  out.posterior.assign(model.n() * model.n_cluster, 0.0);
  std::vector<double> prior(out.posterior.size(), 0.0);
  const FitControl control{5000, 1e-10, n_rep, n_thread};
  const FitResults results{Span<double>(out.posterior), Span<double>(prior),
                           Span<double>(out.block), Span<double>()};
  auto finish = [&out](EmAlgorithmArray& driver) {
    out.optimal = driver.get_optimal_ln_l();
    out.kept = driver.get_best_rep_index();
    out.n_collapsed = driver.get_n_collapsed();
    out.is_kept_collapsed = driver.get_is_kept_collapsed();
  };
  if (driver_kind == Driver::kSerial) {
    EmAlgorithmArraySerial driver(data, Span<const double>(initial), control,
                                  results);
    driver.SetSeed(std::uint32_t{3});
    driver.set_ln_l_array(Span<double>(out.ln_l));
    driver.set_abandon(true);
    driver.Fit<Fitter>();
    finish(driver);
    return out;
  }
  EmAlgorithmArray driver(data, Span<const double>(initial), control,
                          results);
  std::seed_seq seed{9};
  driver.SetSeed(seed);
  driver.set_ln_l_array(Span<double>(out.ln_l));
  switch (driver_kind) {
    case Driver::kAbandon:
      driver.set_abandon(true);
      driver.Fit<Fitter>();
      break;
    case Driver::kBatch:
      driver.set_batch_size(2);
      driver.Fit<Fitter>();
      break;
    case Driver::kTwoStage:
      driver.FitTwoStage<Fitter>(2, 5);
      break;
    default:
      driver.Fit<Fitter>();
  }
  finish(driver);
  return out;
}

// Each start fitted alone: its value and whether it collapsed, as a single
// fitter reports them.
struct Alone {
  double ln_l;
  bool is_collapsed;
};

Alone FitAlone(const ClumpData& model, const Start& start) {
  const MixedValues values{Span<const double>(model.rows), 1, false};
  const FitData data = ClumpFitData(model, values);
  std::vector<double> posterior(model.n() * model.n_cluster);
  std::vector<double> prior(posterior.size());
  std::vector<double> block(start.size());
  Fitter fitter(data, Span<const double>(start),
                FitControl{5000, 1e-10, 1, 1},
                FitResults{Span<double>(posterior), Span<double>(prior),
                           Span<double>(block), Span<double>()});
  fitter.Fit();
  return Alone{fitter.get_ln_l(), fitter.get_is_variance_floored()};
}

TEST(MixedCollapse, FixtureStartsCollapseOrNot) {
  const ClumpData model;
  const Alone collapsing = FitAlone(model, kCollapsing);
  const Alone sound_a = FitAlone(model, kSoundA);
  const Alone sound_b = FitAlone(model, kSoundB);
  EXPECT_TRUE(collapsing.is_collapsed);
  EXPECT_FALSE(sound_a.is_collapsed);
  EXPECT_FALSE(sound_b.is_collapsed);
  // The collapsed value lies far above the sound ones: a driver that ranks
  // by value alone keeps it.
  EXPECT_GT(collapsing.ln_l, std::max(sound_a.ln_l, sound_b.ln_l) + 5.0);
}

TEST(MixedCollapse, SoundStartIsKeptOnEveryDriverAndThreadCount) {
  const ClumpData model;
  const double floor = NormalItems<AllValues>::kVarianceFloor *
                       model.Variance();
  const double best_sound = std::max(FitAlone(model, kSoundA).ln_l,
                                     FitAlone(model, kSoundB).ln_l);
  // The collapsing start first, so that it would be the reference every
  // later start is held against; a second one later on.
  const std::vector<Start> starts{kCollapsing, kSoundA, kCollapsing, kSoundB};
  for (const Driver driver : {Driver::kFit, Driver::kAbandon, Driver::kBatch,
                              Driver::kTwoStage, Driver::kSerial}) {
    const std::string label = std::to_string(static_cast<int>(driver));
    const Outcome one = FitStarts(model, starts, driver, 1);
    const Outcome two = FitStarts(model, starts, driver, 2);
    EXPECT_FALSE(one.is_kept_collapsed) << label;
    EXPECT_EQ(one.n_collapsed, 2u) << label;
    EXPECT_NE(one.kept % 2, 0u) << label;  // a sound start: index 1 or 3
    EXPECT_NEAR(one.optimal, best_sound, 1e-6 * std::abs(best_sound))
        << label;
    for (std::size_t c = 0; c < model.n_cluster; ++c) {
      EXPECT_GT(one.block[2 * c + 1], 100.0 * floor) << label << " " << c;
    }
    if (driver != Driver::kSerial) {
      EXPECT_EQ(one.ln_l, two.ln_l) << label;
      EXPECT_EQ(one.block, two.block) << label;
      EXPECT_EQ(one.posterior, two.posterior) << label;
      EXPECT_EQ(one.kept, two.kept) << label;
    }
  }
}

TEST(MixedCollapse, BestCollapsedStartIsKeptWhenEveryStartCollapses) {
  const ClumpData model;
  // A second collapsing start: the clump again, the other groups placed
  // worse, so its value is lower.
  const Start worse{-1.5, 1.0, 6.0, 4.0, 3.0, 1e-4};
  const Alone first = FitAlone(model, kCollapsing);
  const Alone second = FitAlone(model, worse);
  ASSERT_TRUE(first.is_collapsed);
  ASSERT_TRUE(second.is_collapsed);
  // `worse` runs first: it is kept unless the other is strictly higher.
  const std::size_t expected = first.ln_l > second.ln_l ? 1 : 0;
  for (const Driver driver : {Driver::kFit, Driver::kAbandon,
                              Driver::kTwoStage}) {
    for (const std::size_t n_thread : {1u, 2u}) {
      const Outcome out = FitStarts(model, {worse, kCollapsing}, driver, n_thread);
      EXPECT_TRUE(out.is_kept_collapsed);
      EXPECT_EQ(out.kept, expected);
      EXPECT_EQ(out.n_collapsed, 2u);
    }
  }
}

}  // namespace
}  // namespace quillon
