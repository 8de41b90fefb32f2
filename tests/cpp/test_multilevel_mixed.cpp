// The multilevel model over the mixed item kind: a categorical, a normal
// and a count item, people in groups. The log-likelihood the fit reports is
// held to the formula written out here from the parameters it returns
//   sum_j log sum_m pi_m prod_{i in j} sum_x P(x | m) f_ix,
// f_ix the product of a categorical probability, a normal density and a
// Poisson probability (a missing value adding nothing); a seed gives the
// same fit on one and two threads; and a start whose class collapses onto a
// clump of equal values is never kept while a sound start exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "em/em_algorithm_mixed.h"
#include "mixed_test_model.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "multilevel/multilevel_em.h"

namespace quillon {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Groups of people with one categorical item (3 outcomes), one normal item
// and one count item; two person classes differing in all three, and two
// kinds of groups differing in their class shares.
struct GroupedMixed {
  std::size_t n_group = 10;
  std::size_t n_per_group = 8;
  std::vector<std::size_t> outcomes{3, 2, 1};  // the categorical, then rows
  std::vector<double> rows;                    // code, value, count
  std::vector<int> group;
  bool has_missing = false;

  explicit GroupedMixed(bool with_missing) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t j = 0; j < n_group; ++j) {
      const double share = j % 2 == 0 ? 0.8 : 0.25;
      for (std::size_t k = 0; k < n_per_group; ++k) {
        const bool first = unit(rng) < share;
        const double u = unit(rng);
        const double code = first ? (u < 0.7 ? 1 : u < 0.9 ? 2 : 3)
                                  : (u < 0.15 ? 1 : u < 0.4 ? 2 : 3);
        const double value = (first ? 0.0 : 2.5) + noise(rng);
        std::poisson_distribution<int> count(first ? 1.0 : 4.0);
        rows.push_back(code);
        rows.push_back(value);
        rows.push_back(static_cast<double>(count(rng)));
        group.push_back(static_cast<int>(j));
      }
    }
    if (with_missing) {
      rows[3 * 5 + 1] = std::numeric_limits<double>::quiet_NaN();
      has_missing = true;
    }
  }
  std::size_t n() const { return group.size(); }
  std::size_t n_row() const { return 3 + 2 + 1; }
};

struct Fitted {
  std::vector<double> parameters;
  std::vector<double> group_posterior;
  std::vector<double> posterior;
  std::vector<double> ln_l_array;
  std::vector<double> n_iter_array;
  std::vector<double> collapsed_array;
  MultilevelSummary summary;
};

// Fits the rows `values` views with n_class person classes and n_level
// group classes.
Fitted FitGrouped(const std::vector<std::size_t>& outcomes,
                  const MixedValues& values, const std::vector<int>& group,
                  std::size_t n_group, bool has_missing, std::size_t n_class,
                  std::size_t n_level, std::size_t n_rep, std::size_t n_thread,
                  const std::vector<double>& start = {},
                  std::uint32_t max_iter = 2000) {
  const std::size_t n = group.size();
  const FitData items =
      FitData::Categorical(Span<const int>(),
                           NOutcomes(outcomes.data(), outcomes.size()), n,
                           n_class)
          .with_mixed(&values);
  MultilevelData data{items, Span<const int>(group), n_group, n_level,
                      has_missing};
  MultilevelControl control;
  control.max_iter = max_iter;
  control.tolerance = 1e-10;
  control.n_rep = n_rep;
  control.n_thread = n_thread;
  control.start = Span<const double>(start);
  Fitted fit;
  fit.parameters.assign(data.n_parameter(), 0.0);
  fit.group_posterior.assign(n_group * n_level, 0.0);
  fit.posterior.assign(n * n_class, 0.0);
  fit.ln_l_array.assign(n_rep, 0.0);
  fit.n_iter_array.assign(n_rep, 0.0);
  fit.collapsed_array.assign(n_rep, -1.0);
  const MultilevelResults results{
      Span<double>(fit.parameters), Span<double>(fit.group_posterior),
      Span<double>(fit.posterior), Span<double>(fit.ln_l_array),
      Span<double>(fit.n_iter_array), Span<double>(fit.collapsed_array)};
  fit.summary = FitMultilevel(data, control, {7u, 3u}, results);
  return fit;
}

Fitted FitModel(const GroupedMixed& model, const MixedValues& values,
                std::size_t n_rep, std::size_t n_thread,
                const std::vector<double>& start = {},
                std::uint32_t max_iter = 2000) {
  return FitGrouped(model.outcomes, values, model.group,
                    model.n_group, model.has_missing, 2, 2, n_rep, n_thread,
                    start, max_iter);
}

// The log-likelihood written out from the parameters (layout of
// MultilevelData::n_parameter: the items' block, P(x | m), the shares).
double LogLikelihood(const GroupedMixed& model,
                     const std::vector<double>& parameters) {
  const std::size_t n_class = 2;
  const std::size_t n_level = 2;
  const std::size_t n_row = model.n_row();
  const double* block = parameters.data();
  const double* class_given_level = block + n_row * n_class;
  const double* share = class_given_level + n_class * n_level;
  double total = 0.0;
  for (std::size_t j = 0; j < model.n_group; ++j) {
    double likelihood = 0.0;
    for (std::size_t m = 0; m < n_level; ++m) {
      double product = share[m];
      for (std::size_t i = 0; i < model.n(); ++i) {
        if (model.group[i] != static_cast<int>(j)) {
          continue;
        }
        const double* row = model.rows.data() + 3 * i;
        double mixture = 0.0;
        for (std::size_t c = 0; c < n_class; ++c) {
          const double* column = block + c * n_row;
          double f = column[static_cast<std::size_t>(row[0]) - 1];
          if (!std::isnan(row[1])) {
            const double mean = column[3];
            const double variance = column[4];
            f *= std::exp(-0.5 * (row[1] - mean) * (row[1] - mean) /
                          variance) /
                 std::sqrt(2.0 * kPi * variance);
          }
          const double rate = column[5];
          f *= std::exp(row[2] * std::log(rate) - rate -
                        std::lgamma(row[2] + 1.0));
          mixture += class_given_level[m * n_class + c] * f;
        }
        product *= mixture;
      }
      likelihood += product;
    }
    total += std::log(likelihood);
  }
  return total;
}

MixedValues ValuesOf(const GroupedMixed& model) {
  return MixedValues{Span<const double>(model.rows), 1, false, 1,
                     NormalCovariance::kZero};
}

TEST(MultilevelMixed, LogLikelihoodIsTheFormulaAtTheEstimates) {
  for (const bool with_missing : {false, true}) {
    SCOPED_TRACE(with_missing ? "one value missing" : "no value missing");
    const GroupedMixed model(with_missing);
    const MixedValues values = ValuesOf(model);
    const Fitted fit = FitModel(model, values, 4, 1);
    ASSERT_TRUE(std::isfinite(fit.summary.ln_l));
    EXPECT_TRUE(fit.summary.converged);
    EXPECT_FALSE(fit.summary.kept_collapsed);
    EXPECT_NEAR(fit.summary.ln_l, LogLikelihood(model, fit.parameters),
                1e-9 * std::fabs(fit.summary.ln_l));
    // The kept start is the best of the starts.
    EXPECT_EQ(fit.summary.ln_l,
              *std::max_element(fit.ln_l_array.begin(), fit.ln_l_array.end()));
  }
}

TEST(MultilevelMixed, GivenStartIsEvaluatedByTheFormula) {
  const GroupedMixed model(true);
  const MixedValues values = ValuesOf(model);
  // Class 1: P(code) .5 .3 .2, mean -0.5 variance 2, rate 1.5; class 2:
  // .2 .3 .5, mean 2 variance 1.5, rate 3.5; P(x | m) (.7, .3) and (.4, .6);
  // shares .45 and .55.
  const std::vector<double> start{.5, .3, .2, -0.5, 2.0, 1.5,
                                  .2, .3, .5, 2.0,  1.5, 3.5,
                                  .7, .3, .4, .6,   .45, .55};
  const Fitted fit = FitModel(model, values, 1, 1, start, 0);
  EXPECT_EQ(fit.parameters, start);
  EXPECT_NEAR(fit.summary.ln_l, LogLikelihood(model, start),
              1e-11 * std::fabs(fit.summary.ln_l));
  // The posterior of every group's class sums to 1.
  for (std::size_t j = 0; j < model.n_group; ++j) {
    EXPECT_NEAR(fit.group_posterior[j] + fit.group_posterior[model.n_group + j],
                1.0, 1e-12);
  }
}

TEST(MultilevelMixed, SameSeedSameFitOnAnyThreadCount) {
  const GroupedMixed model(true);
  const MixedValues values = ValuesOf(model);
  const Fitted one = FitModel(model, values, 6, 1);
  const Fitted two = FitModel(model, values, 6, 2);
  EXPECT_EQ(one.parameters, two.parameters);
  EXPECT_EQ(one.ln_l_array, two.ln_l_array);
  EXPECT_EQ(one.posterior, two.posterior);
  EXPECT_EQ(one.summary.best_rep, two.summary.best_rep);
}

// One normal item: 50 values near 0, 50 near 6 and three equal to 3, in 4
// groups; three person classes with a variance each.
struct Clump {
  std::vector<double> rows = ClumpValues();
  std::vector<int> group;
  std::vector<std::size_t> outcomes{2};
  Clump() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      group.push_back(static_cast<int>(i % 4));
    }
  }
};

TEST(MultilevelMixed, CollapsedStartIsNotKeptWhileASoundOneExists) {
  const Clump clump;
  const MixedValues values{Span<const double>(clump.rows), 1, false, 0,
                           NormalCovariance::kZero};
  // The third class starts on the clump with a tiny variance; one group
  // class.
  const std::vector<double> collapsing{0.0, 1.0, 6.0, 1.0, 3.0, 1e-4,
                                       0.4, 0.4, 0.2, 1.0};
  // Alone, the collapsing start is kept and said to be collapsed.
  const Fitted alone = FitGrouped(clump.outcomes, values,
                                  clump.group, 4, false, 3, 1, 1, 1,
                                  collapsing);
  EXPECT_EQ(alone.collapsed_array[0], 1.0);
  EXPECT_TRUE(alone.summary.kept_collapsed);
  for (const std::size_t n_thread : {1u, 2u}) {
    SCOPED_TRACE(n_thread);
    const Fitted fit = FitGrouped(clump.outcomes, values,
                                  clump.group, 4, false, 3, 1, 8, n_thread,
                                  collapsing);
    EXPECT_EQ(fit.collapsed_array[0], 1.0);
    // The collapsed start climbs above every sound one ...
    double best_sound = -std::numeric_limits<double>::infinity();
    std::size_t n_sound = 0;
    for (std::size_t r = 0; r < 8; ++r) {
      if (fit.collapsed_array[r] == 0.0) {
        ++n_sound;
        best_sound = std::max(best_sound, fit.ln_l_array[r]);
      }
    }
    ASSERT_GT(n_sound, 0u);
    EXPECT_GT(fit.ln_l_array[0], best_sound);
    // ... and is still not kept: the best sound one is.
    EXPECT_FALSE(fit.summary.kept_collapsed);
    EXPECT_EQ(fit.collapsed_array[fit.summary.best_rep], 0.0);
    EXPECT_EQ(fit.summary.ln_l, best_sound);
  }
}

}  // namespace
}  // namespace quillon
