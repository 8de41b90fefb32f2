// The mixed fitters as the drivers make them from FitData::mixed, and the
// continuous rows of the starts drawn for every repetition: the driver on
// one and two threads, with missing values and covariates, and the draw's
// contract (answer probabilities that sum to 1, every mean a value of the
// data or the item's mean, every variance the item's own, the same draws
// from the same seed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "em/em_algorithm_array.h"
#include "em/fitter_kind.h"
#include "em/mixed_fitter.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 120 rows of one categorical item (2 answers) and two normal items from
// two classes, some values missing; covariate column 2 drives the class.
struct MixedData {
  std::vector<double> rows;
  std::vector<double> features;  // n x 2, column-major, intercept first
  std::vector<std::size_t> outcomes{2, 2, 2};
  std::size_t n = 120;

  explicit MixedData(bool is_missing) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    features.assign(2 * n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double z = noise(rng);
      features[n + i] = z;
      const bool second = unit(rng) < 1.0 / (1.0 + std::exp(-z));
      rows.push_back(unit(rng) < (second ? 0.8 : 0.2) ? 1.0 : 2.0);
      rows.push_back((second ? 3.0 : 0.0) + noise(rng));
      rows.push_back((second ? -1.0 : 2.0) + 0.5 * noise(rng));
    }
    if (is_missing) {
      rows[3 * 5 + 1] = kNaN;
      rows[3 * 17 + 2] = kNaN;
      rows[3 * 40] = 0.0;
    }
  }
  FitData Data(const MixedValues* values, bool with_covariate) const {
    return FitData::Categorical(Span<const int>(),
                                NOutcomes(outcomes.data(), outcomes.size()),
                                n, 2)
        .with_features(Span<const double>(features), with_covariate ? 2 : 1)
        .with_mixed(values);
  }
};

struct Result {
  std::vector<double> block;
  std::vector<double> posterior;
  std::vector<double> coeff;
  std::vector<double> ln_l;
};

Result FitWithDriver(const MixedData& model, bool is_missing,
                     bool with_covariate, std::size_t n_thread,
                     bool is_accelerated = false) {
  const MixedValues values{Span<const double>(model.rows), 2, false};
  const FitData data = model.Data(&values, with_covariate);
  const std::size_t n_rep = 6;
  const std::size_t block_size = 6 * 2;
  std::vector<double> starts(n_rep * block_size, 0.0);
  std::seed_seq draw_seed{11};
  DrawMixedStarts(data, is_missing, n_rep, draw_seed, Span<double>(starts));
  Result result;
  std::vector<double> prior(model.n * 2);
  result.posterior.assign(model.n * 2, 0.0);
  result.block.assign(block_size, 0.0);
  result.coeff.assign(with_covariate ? 2 : 1, 0.0);
  result.ln_l.assign(n_rep, 0.0);
  EmAlgorithmArray driver(
      data, Span<const double>(starts),
      FitControl{2000, 1e-10, n_rep, n_thread, is_accelerated},
      FitResults{Span<double>(result.posterior), Span<double>(prior),
                 Span<double>(result.block), Span<double>(result.coeff)});
  std::seed_seq seed{7};
  driver.SetSeed(seed);
  driver.set_ln_l_array(Span<double>(result.ln_l));
  WithMixedFitterKind(with_covariate, is_missing, [&driver](auto kind) {
    driver.Fit<typename decltype(kind)::type>();
  });
  EXPECT_TRUE(std::isfinite(driver.get_optimal_ln_l()));
  return result;
}

// With and without SQUAREM (which the fits with covariates do not take).
TEST(MixedFitter, DriverFitsAreTheSameOnOneAndTwoThreads) {
  for (const bool is_accelerated : {false, true}) {
    for (const bool is_missing : {false, true}) {
      for (const bool with_covariate : {false, true}) {
        const MixedData model(is_missing);
        const Result one = FitWithDriver(model, is_missing, with_covariate, 1,
                                         is_accelerated);
        const Result two = FitWithDriver(model, is_missing, with_covariate, 2,
                                         is_accelerated);
        EXPECT_EQ(one.ln_l, two.ln_l)
            << is_accelerated << is_missing << with_covariate;
        EXPECT_EQ(one.block, two.block)
            << is_accelerated << is_missing << with_covariate;
        EXPECT_EQ(one.posterior, two.posterior)
            << is_accelerated << is_missing << with_covariate;
        EXPECT_EQ(one.coeff, two.coeff)
            << is_accelerated << is_missing << with_covariate;
      }
    }
  }
}

TEST(MixedFitter, StartsDrawProbabilitiesAndMeansFromTheData) {
  const MixedData model(true);
  const MixedValues values{Span<const double>(model.rows), 2, false};
  const FitData data = model.Data(&values, false);
  const std::size_t n_rep = 4;
  const std::size_t block_size = 12;
  std::vector<double> first(n_rep * block_size, 0.25);
  std::vector<double> again(first);
  std::seed_seq seed{5};
  std::seed_seq same{5};
  DrawMixedStarts(data, true, n_rep, seed, Span<double>(first));
  DrawMixedStarts(data, true, n_rep, same, Span<double>(again));
  EXPECT_EQ(first, again);
  // The items' own (ML) variances over their observed values.
  double item_variance[2];
  double item_mean[2];
  for (std::size_t k = 0; k < 2; ++k) {
    double sum = 0.0, square = 0.0, count = 0.0;
    for (std::size_t i = 0; i < model.n; ++i) {
      const double x = model.rows[3 * i + 1 + k];
      if (!std::isnan(x)) {
        sum += x;
        square += x * x;
        count += 1.0;
      }
    }
    item_mean[k] = sum / count;
    item_variance[k] = square / count - item_mean[k] * item_mean[k];
  }
  for (std::size_t r = 0; r < n_rep; ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      const double* column = first.data() + r * block_size + c * 6;
      EXPECT_GT(column[0], 0.0);
      EXPECT_GT(column[1], 0.0);
      EXPECT_NEAR(column[0] + column[1], 1.0, 1e-12);
      for (std::size_t k = 0; k < 2; ++k) {
        bool is_value = false;
        for (std::size_t i = 0; i < model.n; ++i) {
          is_value = is_value || model.rows[3 * i + 1 + k] == column[2 + 2 * k];
        }
        // A centre's missing value takes the item's mean instead.
        EXPECT_TRUE(is_value ||
                    std::fabs(column[2 + 2 * k] - item_mean[k]) < 1e-9)
            << r << c << k;
        EXPECT_NEAR(column[3 + 2 * k], item_variance[k],
                    1e-9 * item_variance[k]);
      }
    }
  }
}

// Drawn on demand, in pieces of any size, every block is what the draw of
// all of them at once puts there, and a block not asked for yet is left
// as it was.
TEST(MixedFitter, StartsDrawnOnDemandAreTheStartsDrawnAtOnce) {
  for (const bool is_missing : {false, true}) {
    const MixedData model(is_missing);
    const MixedValues values{Span<const double>(model.rows), 2, false};
    const FitData data = model.Data(&values, false);
    const std::size_t n_rep = 7;
    const std::size_t block_size = 12;
    std::vector<double> all(n_rep * block_size, -1.0);
    std::seed_seq seed{9};
    DrawMixedStarts(data, is_missing, n_rep, seed, Span<double>(all));
    std::vector<double> lazy(n_rep * block_size, -1.0);
    std::seed_seq same{9};
    MixedStartDraws draws(data, is_missing, same, Span<double>(lazy));
    draws.DrawUpTo(1);
    EXPECT_EQ(draws.n_drawn(), 1u);
    EXPECT_EQ(lazy[block_size], -1.0) << is_missing;
    for (const std::size_t n : {3, 3, 2, 7}) {
      draws.DrawUpTo(n);
    }
    EXPECT_EQ(draws.n_drawn(), n_rep);
    EXPECT_EQ(lazy, all) << is_missing;
    EXPECT_THROW(draws.DrawUpTo(n_rep + 1), std::invalid_argument);
  }
}

// The driver in batches asks only for the starts it runs, in rising
// counts, and fits as it does with every start drawn beforehand.
TEST(MixedFitter, BatchesDrawOnlyTheStartsTheyRun) {
  const MixedData model(false);
  const MixedValues values{Span<const double>(model.rows), 2, false};
  const FitData data = model.Data(&values, false);
  const std::size_t n_rep = 40;
  const std::size_t block_size = 12;
  auto fit = [&](bool is_lazy, std::vector<std::size_t>* asked) {
    std::vector<double> starts(n_rep * block_size, 0.0);
    std::seed_seq draw_seed{11};
    std::unique_ptr<MixedStartDraws> draws;
    if (is_lazy) {
      draws = std::make_unique<MixedStartDraws>(data, false, draw_seed,
                                                Span<double>(starts));
    } else {
      DrawMixedStarts(data, false, n_rep, draw_seed, Span<double>(starts));
    }
    Result result;
    std::vector<double> prior(model.n * 2);
    result.posterior.assign(model.n * 2, 0.0);
    result.block.assign(block_size, 0.0);
    result.ln_l.assign(n_rep, 0.0);
    EmAlgorithmArray driver(
        data, Span<const double>(starts),
        FitControl{2000, 1e-10, n_rep, 1, true},
        FitResults{Span<double>(result.posterior), Span<double>(prior),
                   Span<double>(result.block), Span<double>()});
    std::seed_seq seed{7};
    driver.SetSeed(seed);
    driver.set_ln_l_array(Span<double>(result.ln_l));
    driver.set_batch_size(5);
    if (is_lazy) {
      driver.set_start_draw([&draws, asked](std::size_t n) {
        asked->push_back(n);
        draws->DrawUpTo(n);
      });
    }
    driver.Fit<MixedFitter<EmAlgorithm, false>>();
    result.ln_l.resize(driver.get_n_rep_run());
    return result;
  };
  std::vector<std::size_t> asked;
  const Result lazy = fit(true, &asked);
  const Result all = fit(false, nullptr);
  EXPECT_EQ(lazy.ln_l, all.ln_l);
  EXPECT_EQ(lazy.block, all.block);
  EXPECT_EQ(lazy.posterior, all.posterior);
  // One call per batch, 5 more each time, up to the starts run (fewer
  // than all 40: two well separated classes settle in the first batches).
  ASSERT_FALSE(asked.empty());
  EXPECT_LT(lazy.ln_l.size(), n_rep);
  EXPECT_EQ(asked.back(), lazy.ln_l.size());
  for (std::size_t b = 0; b < asked.size(); ++b) {
    EXPECT_EQ(asked[b], 5 * (b + 1));
  }
}

TEST(MixedFitter, RefusesDataWithoutValues) {
  const MixedData model(false);
  const FitData data = model.Data(nullptr, false);
  std::vector<double> starts(12, 0.5);
  std::seed_seq seed{1};
  EXPECT_THROW(DrawMixedStarts(data, false, 1, seed, Span<double>(starts)),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillon
