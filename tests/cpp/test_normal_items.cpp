// The normal item kind and the mixed categorical and normal fitter against
// computations of their own: the one-class fit in closed form, EM steps
// written out in plain C++ from the formulas, log-likelihoods at given
// parameters worked by hand, missing values, the variance floor, the start
// draw, and the multi-start driver on one and two threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arma.h"
#include "em/em_algorithm_array.h"
#include "em/em_algorithm_mixed.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"
#include "model/normal_item.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

double NormalDensity(double x, double mean, double variance) {
  return std::exp(-(x - mean) * (x - mean) / (2.0 * variance)) /
         std::sqrt(2.0 * kPi * variance);
}

// A model's description: outcome counts of the categorical items, then the
// rows (categorical codes, 0 missing, then normal values, NaN missing).
struct Model {
  std::vector<std::size_t> n_outcomes;  // categorical only
  std::size_t n_normal;
  std::size_t n_class;
  std::vector<double> rows;
  std::vector<double> weights;  // empty: all 1

  std::size_t n_value() const { return n_outcomes.size() + n_normal; }
  std::size_t n_data() const { return rows.size() / n_value(); }
  // Rows of a class's parameter block.
  std::size_t n_block_row() const {
    std::size_t n = 2 * n_normal;
    for (std::size_t k : n_outcomes) {
      n += k;
    }
    return n;
  }
  // The outcome counts as the fitter reads them: a 2 per normal item.
  std::vector<std::size_t> fitter_outcomes() const {
    std::vector<std::size_t> all = n_outcomes;
    all.insert(all.end(), n_normal, 2);
    return all;
  }
};

// The outputs of one fit and the fitter's inputs that must outlive it.
struct FitRun {
  std::vector<std::size_t> outcomes;
  std::vector<double> posterior;
  std::vector<double> prior;
  std::vector<double> block;
  double ln_l = 0.0;
  bool is_floored = false;
  std::uint32_t n_iter = 0;
};

FitData DataOf(const Model& model, const std::vector<std::size_t>& outcomes) {
  return FitData::Categorical(Span<const int>(),
                              NOutcomes(outcomes.data(), outcomes.size()),
                              model.n_data(), model.n_class)
      .with_weights(Span<const double>(model.weights));
}

// The fitter's run from `start` (block of the parameters) for at most
// max_iter M-steps, stopping earlier at `tolerance`; or, with `evaluate`,
// one E-step at `start` and `prior_vector`.
template <bool is_missing>
FitRun FitMixed(const Model& model, bool is_equal, const std::vector<double>& start,
             std::uint32_t max_iter, double tolerance,
             const std::vector<double>* prior_vector = nullptr) {
  FitRun run;
  run.outcomes = model.fitter_outcomes();
  const std::size_t n = model.n_data();
  run.posterior.assign(n * model.n_class, 0.0);
  run.prior.assign(n * model.n_class, 0.0);
  run.block.assign(model.n_block_row() * model.n_class, 0.0);
  EmAlgorithmMixed<is_missing> fitter(
      DataOf(model, run.outcomes),
      MixedValues{Span<const double>(model.rows), model.n_normal, is_equal},
      Span<const double>(start), FitControl{max_iter, tolerance},
      FitResults{Span<double>(run.posterior), Span<double>(run.prior),
                 Span<double>(run.block), Span<double>()});
  if (prior_vector != nullptr) {
    fitter.Evaluate(Span<const double>(*prior_vector));
  } else {
    fitter.Fit();
  }
  run.ln_l = fitter.get_ln_l();
  run.is_floored = fitter.get_is_variance_floored();
  run.n_iter = fitter.get_n_iter();
  return run;
}

// EM written out from the formulas, on the same layout: n_iter steps from
// `block` and a uniform prior, then the log-likelihood at the result.
// Categorical: P(y = k | c) = sum_i w_i t_ic [y_i = k] / sum_i w_i t_ic
// [y_i observed]; normal: mean = sum w t x / sum w t over the observed,
// variance = sum w t (x - mean)^2 over the same sum (varying), or the sums
// of all classes over their total (equal); prior = sum w t / sum w.
struct Reference {
  std::vector<double> block;
  std::vector<double> prior;
  double ln_l = 0.0;
};

Reference ReferenceEm(const Model& model, bool is_equal,
                      std::vector<double> block, int n_iter) {
  const std::size_t n = model.n_data();
  const std::size_t k_class = model.n_class;
  const std::size_t rows = model.n_block_row();
  const std::size_t n_cat = model.n_outcomes.size();
  std::vector<double> prior(k_class, 1.0 / static_cast<double>(k_class));
  auto weight = [&](std::size_t i) {
    return model.weights.empty() ? 1.0 : model.weights[i];
  };
  auto value = [&](std::size_t i, std::size_t j) {
    return model.rows[i * model.n_value() + j];
  };
  // Density of observation i under class c and the posterior.
  auto density = [&](std::size_t i, std::size_t c) {
    const double* column = block.data() + c * rows;
    double product = 1.0;
    std::size_t offset = 0;
    for (std::size_t j = 0; j < n_cat; ++j) {
      const double y = value(i, j);
      if (y > 0) {
        product *= column[offset + static_cast<std::size_t>(y) - 1];
      }
      offset += model.n_outcomes[j];
    }
    for (std::size_t k = 0; k < model.n_normal; ++k) {
      const double x = value(i, n_cat + k);
      if (!std::isnan(x)) {
        product *= NormalDensity(x, column[offset + 2 * k],
                                 column[offset + 2 * k + 1]);
      }
    }
    return product;
  };
  std::vector<double> t(n * k_class);
  auto e_step = [&]() {
    double ln_l = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double total = 0.0;
      for (std::size_t c = 0; c < k_class; ++c) {
        t[i * k_class + c] = prior[c] * density(i, c);
        total += t[i * k_class + c];
      }
      for (std::size_t c = 0; c < k_class; ++c) {
        t[i * k_class + c] /= total;
      }
      ln_l += weight(i) * std::log(total);
    }
    return ln_l;
  };
  for (int step = 0; step < n_iter; ++step) {
    e_step();
    double total_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      total_weight += weight(i);
    }
    std::vector<double> next(rows * k_class, 0.0);
    for (std::size_t c = 0; c < k_class; ++c) {
      double class_weight = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        class_weight += weight(i) * t[i * k_class + c];
      }
      prior[c] = class_weight / total_weight;
      std::size_t offset = 0;
      for (std::size_t j = 0; j < n_cat; ++j) {
        double answered = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double y = value(i, j);
          if (y > 0) {
            const double wt = weight(i) * t[i * k_class + c];
            next[c * rows + offset + static_cast<std::size_t>(y) - 1] += wt;
            answered += wt;
          }
        }
        for (std::size_t o = 0; o < model.n_outcomes[j]; ++o) {
          next[c * rows + offset + o] /= answered;
        }
        offset += model.n_outcomes[j];
      }
    }
    std::size_t offset = next.size() / k_class - 2 * model.n_normal;
    for (std::size_t k = 0; k < model.n_normal; ++k) {
      double pooled_square = 0.0;
      double pooled_weight = 0.0;
      for (std::size_t c = 0; c < k_class; ++c) {
        double sw = 0.0;
        double swx = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = value(i, n_cat + k);
          if (!std::isnan(x)) {
            sw += weight(i) * t[i * k_class + c];
            swx += weight(i) * t[i * k_class + c] * x;
          }
        }
        const double mean = swx / sw;
        double square = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = value(i, n_cat + k);
          if (!std::isnan(x)) {
            square += weight(i) * t[i * k_class + c] * (x - mean) * (x - mean);
          }
        }
        next[c * rows + offset + 2 * k] = mean;
        next[c * rows + offset + 2 * k + 1] = square / sw;
        pooled_square += square;
        pooled_weight += sw;
      }
      if (is_equal) {
        for (std::size_t c = 0; c < k_class; ++c) {
          next[c * rows + offset + 2 * k + 1] = pooled_square / pooled_weight;
        }
      }
    }
    block = next;
  }
  Reference reference;
  reference.ln_l = e_step();
  reference.block = block;
  reference.prior = prior;
  return reference;
}

// One normal item, two groups around 0 and 5.
Model TwoGroups() {
  Model model{{}, 1, 2, {}, {}};
  model.rows = {-0.7, 0.3, 1.1, -1.4, 0.2, 0.9, 4.1, 5.6, 5.2, 4.4, 6.3, 5.0};
  return model;
}

// One categorical item of 3 outcomes and two normal items.
Model Mixed() {
  Model model{{3}, 2, 2, {}, {}};
  model.rows = {1, 0.2,  10.1, 1, -0.5, 9.4,  2, 0.8, 11.0, 1, 0.1,  10.6,
                3, 4.9,  14.2, 3, 5.5,  15.1, 2, 4.2, 13.8, 3, 6.1,  14.9,
                2, 5.0,  15.5, 1, -0.2, 9.9};
  return model;
}

// The same with values missing: a normal value, a categorical answer, and
// one row with nothing observed.
Model MixedMissing() {
  Model model = Mixed();
  model.rows[1] = kNaN;       // observation 0, first normal item
  model.rows[3 * 3] = 0;      // observation 3, categorical
  model.rows[5 * 3 + 2] = kNaN;
  model.rows.insert(model.rows.end(), {0, kNaN, kNaN});
  return model;
}

// A start block of the layout: categorical probabilities, then per normal
// item a mean and variance for each class.
std::vector<double> MixedStart() {
  return {0.5, 0.3, 0.2, 1.0, 2.0, 10.0, 3.0,
          0.2, 0.3, 0.5, 4.0, 2.0, 14.0, 3.0};
}

TEST(NormalItems, OneClassIsTheSampleMeanAndTheMlVariance) {
  Model model{{}, 2, 1, {1.0, 4.0, 2.0, -1.0, 6.0, 0.5, 3.5, 2.5}, {}};
  const std::size_t n = model.n_data();
  for (const bool is_equal : {false, true}) {
    const FitRun run =
        FitMixed<false>(model, is_equal, {0.0, 1.0, 0.0, 1.0}, 10, 1e-12);
    double expected_ln_l = 0.0;
    for (std::size_t k = 0; k < 2; ++k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += model.rows[i * 2 + k];
      }
      const double mean = sum / n;
      double square = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        square += (model.rows[i * 2 + k] - mean) * (model.rows[i * 2 + k] - mean);
      }
      const double variance = square / n;
      EXPECT_NEAR(run.block[2 * k], mean, 1e-12) << k;
      EXPECT_NEAR(run.block[2 * k + 1], variance, 1e-12) << k;
      expected_ln_l += -0.5 * n * (std::log(2.0 * kPi * variance) + 1.0);
    }
    EXPECT_NEAR(run.ln_l, expected_ln_l, 1e-10);
    EXPECT_FALSE(run.is_floored);
  }
}

// A fixed number of EM steps of the fitter against the same steps written
// out, for a pure-normal and a mixed model, equal and varying variances,
// values missing or not, weights or not. The tolerance is never met, so
// both take exactly n_iter steps.
TEST(NormalItems, EmStepsFollowTheFormulas) {
  struct Case {
    std::string name;
    Model model;
    std::vector<double> start;
    bool is_missing;
    std::vector<int> n_iter = {1, 7};
  };
  Model weighted = Mixed();
  weighted.weights = {1, 2, 0.5, 1, 3, 1, 1, 2, 1, 1.5};
  // Seven classes: more than the counts with kernels of their own.
  Model seven = MixedMissing();
  seven.n_class = 7;
  std::vector<double> seven_start;
  for (int c = 0; c < 7; ++c) {
    // Broad classes across the data, none of which loses its weight in a
    // few steps (the written-out steps have no guard against that).
    const double share = 0.3 + 0.02 * c;
    seven_start.insert(seven_start.end(),
                       {share, 0.35, 0.35, 0.9 * c, 4.0, 9.5 + 0.9 * c, 5.0});
    const double total = seven_start[7 * c] + seven_start[7 * c + 1] +
                         seven_start[7 * c + 2];
    for (int k = 0; k < 3; ++k) {
      seven_start[7 * c + k] /= total;
    }
  }
  const std::vector<Case> cases = {
      {"profile", TwoGroups(), {1.0, 2.0, 3.0, 2.0}, false},
      {"mixed", Mixed(), MixedStart(), false},
      {"mixed weighted", weighted, MixedStart(), false},
      {"mixed missing", MixedMissing(), MixedStart(), true},
      // Seven classes on eleven observations shrink some class variances
      // fast, and from there the steps magnify the last bits of any
      // difference in rounding: three steps, not seven.
      {"mixed missing, seven classes", seven, seven_start, true, {1, 3}},
  };
  for (const Case& test : cases) {
    for (const bool is_equal : {false, true}) {
      for (const int n_iter : test.n_iter) {
        SCOPED_TRACE(test.name + (is_equal ? " equal" : " varying") + " " +
                     std::to_string(n_iter));
        const FitRun run =
            test.is_missing
                ? FitMixed<true>(test.model, is_equal, test.start, n_iter,
                                 -std::numeric_limits<double>::infinity())
                : FitMixed<false>(test.model, is_equal, test.start, n_iter,
                                  -std::numeric_limits<double>::infinity());
        const Reference reference =
            ReferenceEm(test.model, is_equal, test.start, n_iter);
        ASSERT_EQ(run.n_iter, static_cast<std::uint32_t>(n_iter));
        ASSERT_EQ(run.block.size(), reference.block.size());
        for (std::size_t k = 0; k < run.block.size(); ++k) {
          EXPECT_NEAR(run.block[k], reference.block[k],
                      1e-10 * (1.0 + std::fabs(reference.block[k])))
              << k;
        }
        for (std::size_t c = 0; c < test.model.n_class; ++c) {
          EXPECT_NEAR(run.prior[c * test.model.n_data()], reference.prior[c],
                      1e-12);
        }
        EXPECT_NEAR(run.ln_l, reference.ln_l, 1e-9 * std::fabs(reference.ln_l));
      }
    }
  }
}

// Whole-number weights count each row so many times: the same EM steps as
// the data with the rows repeated, for the profile and the mixed model.
TEST(NormalItems, FrequencyWeightsEqualRepeatedRows) {
  struct Case {
    std::string name;
    Model model;
    std::vector<double> start;
  };
  const std::vector<Case> cases = {{"profile", TwoGroups(), {1.0, 2.0, 3.0, 2.0}},
                                   {"mixed", MixedMissing(), MixedStart()}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Model weighted = test.model;
    Model repeated = test.model;
    repeated.rows.clear();
    const std::size_t n_value = test.model.n_value();
    for (std::size_t i = 0; i < test.model.n_data(); ++i) {
      const double count = static_cast<double>(i % 3 + 1);
      weighted.weights.push_back(count);
      for (int copy = 0; copy < static_cast<int>(count); ++copy) {
        repeated.rows.insert(repeated.rows.end(),
                             test.model.rows.begin() + i * n_value,
                             test.model.rows.begin() + (i + 1) * n_value);
      }
    }
    for (const bool is_equal : {false, true}) {
      const double no_stop = -std::numeric_limits<double>::infinity();
      const FitRun by_weight =
          FitMixed<true>(weighted, is_equal, test.start, 9, no_stop);
      const FitRun by_row =
          FitMixed<true>(repeated, is_equal, test.start, 9, no_stop);
      EXPECT_NEAR(by_weight.ln_l, by_row.ln_l, 1e-10 * std::fabs(by_row.ln_l));
      for (std::size_t k = 0; k < by_row.block.size(); ++k) {
        EXPECT_NEAR(by_weight.block[k], by_row.block[k],
                    1e-10 * (1.0 + std::fabs(by_row.block[k])))
            << k;
      }
    }
  }
}

// The log-likelihood at given parameters, worked by hand: one categorical
// item of 2 outcomes and one normal item, two classes with priors 0.4 and
// 0.6, P(y = 1) 0.3 and 0.6, means 0 and 2, variances 1 and 4. The second
// observation's normal value is missing, so only its answer counts; the
// third has nothing observed and adds log 1 = 0.
TEST(NormalItems, MixedLogLikelihoodAtGivenParameters) {
  Model model{{2}, 1, 2, {1, 1.0, 2, kNaN, 0, kNaN, 2, 3.0}, {}};
  const std::vector<double> block = {0.3, 0.7, 0.0, 1.0,
                                     0.6, 0.4, 2.0, 4.0};
  const std::vector<double> prior = {0.4, 0.6};
  const FitRun run = FitMixed<true>(model, false, block, 0, 0.0, &prior);
  const double first =
      0.4 * 0.3 * std::exp(-0.5) / std::sqrt(2.0 * kPi) +
      0.6 * 0.6 * std::exp(-1.0 / 8.0) / std::sqrt(8.0 * kPi);
  const double second = 0.4 * 0.7 + 0.6 * 0.4;
  const double fourth =
      0.4 * 0.7 * std::exp(-4.5) / std::sqrt(2.0 * kPi) +
      0.6 * 0.4 * std::exp(-1.0 / 8.0) / std::sqrt(8.0 * kPi);
  EXPECT_NEAR(run.ln_l, std::log(first) + std::log(second) + std::log(fourth),
              1e-13);
  // The posterior of the second observation is its answer's alone.
  EXPECT_NEAR(run.posterior[1], 0.4 * 0.7 / second, 1e-14);
  // The third's is the prior.
  EXPECT_NEAR(run.posterior[2], 0.4, 1e-14);
  EXPECT_NEAR(run.posterior[4 + 2], 0.6, 1e-14);
}

// A value far from every class has a density that underflows in double
// precision (exp(-800) is 0); the log-likelihood stays finite and exact.
TEST(NormalItems, FarValuesDoNotUnderflow) {
  Model model{{}, 1, 2, {0.0, 40.0}, {}};
  const std::vector<double> block = {0.0, 1.0, 1.0, 1.0};
  const std::vector<double> prior = {0.5, 0.5};
  const FitRun run = FitMixed<false>(model, false, block, 0, 0.0, &prior);
  auto log_density = [](double x, double mean) {
    return -0.5 * (x - mean) * (x - mean) - 0.5 * std::log(2.0 * kPi);
  };
  // Observation 1 is 39 and 40 sds away: log(0.5 e^a + 0.5 e^b) with the
  // larger exponent taken out.
  const double a = log_density(40.0, 0.0);
  const double b = log_density(40.0, 1.0);
  const double second = b + std::log(0.5 + 0.5 * std::exp(a - b));
  const double first = std::log(0.5 * std::exp(log_density(0.0, 0.0)) +
                                0.5 * std::exp(log_density(0.0, 1.0)));
  ASSERT_TRUE(std::isfinite(run.ln_l));
  EXPECT_NEAR(run.ln_l, first + second, 1e-10 * std::fabs(second));
  const double expected = std::exp(a - b) / (1.0 + std::exp(a - b));
  EXPECT_NEAR(run.posterior[1], expected, 1e-12 * expected);
}

// Ten identical values beside a spread group: a class started on them
// collapses onto the one value. Its variance stops at the floor, 1e-6 of
// the item's ML variance, the log-likelihood stays finite, and the fit
// says so; the same data in one class never meets the floor.
TEST(NormalItems, VarianceFloorHoldsOnACollapsingClass) {
  Model model{{}, 1, 2, {}, {}};
  for (int i = 0; i < 10; ++i) {
    model.rows.push_back(3.0);
  }
  for (double x : {-2.0, 0.5, 1.5, 4.5, 6.0, 7.5, 9.0, 10.0}) {
    model.rows.push_back(x);
  }
  const std::size_t n = model.n_data();
  double sum = 0.0;
  for (double x : model.rows) {
    sum += x;
  }
  const double mean = sum / n;
  double square = 0.0;
  for (double x : model.rows) {
    square += (x - mean) * (x - mean);
  }
  const double floor = 1e-6 * square / n;
  for (const bool is_equal : {false, true}) {
    SCOPED_TRACE(is_equal ? "equal" : "varying");
    const FitRun run = FitMixed<false>(model, is_equal,
                                    {3.0, 0.01, 4.0, 20.0}, 500, 1e-10);
    ASSERT_TRUE(std::isfinite(run.ln_l));
    if (is_equal) {
      // A pooled variance carries the spread group: no collapse.
      EXPECT_FALSE(run.is_floored);
      EXPECT_GT(run.block[1], floor);
    } else {
      EXPECT_TRUE(run.is_floored);
      EXPECT_NEAR(run.block[1], floor, 1e-12 * floor);
      EXPECT_NEAR(run.block[0], 3.0, 1e-9);
      // The floor bounds the collapsed class's density: each of the ten
      // values adds at most log(prior / sqrt(2 pi floor)).
      EXPECT_LT(run.ln_l, 10.0 * -0.5 * std::log(2.0 * kPi * floor) + 1.0);
    }
  }
  Model one = model;
  one.n_class = 1;
  EXPECT_FALSE(FitMixed<false>(one, false, {0.0, 1.0}, 50, 1e-10).is_floored);
}

// Values the fitter refuses, each with std::invalid_argument.
TEST(NormalItems, RefusesValuesThatDoNotFit) {
  struct Case {
    std::string name;
    Model model;
    bool is_missing;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"infinite value", {{}, 1, 2, {1.0, inf, 2.0}, {}}, true},
      {"missing value without missing", {{}, 1, 2, {1.0, kNaN, 2.0}, {}},
       false},
      {"constant item", {{}, 1, 2, {2.0, 2.0, kNaN}, {}}, true},
      {"nothing observed", {{}, 1, 2, {kNaN, kNaN}, {}}, true},
      {"code above the outcomes", {{2}, 1, 2, {3, 1.0, 1, 2.0}, {}}, true},
      {"fractional code", {{2}, 1, 2, {1.5, 1.0, 1, 2.0}, {}}, true},
      {"missing code without missing", {{2}, 1, 2, {0, 1.0, 1, 2.0}, {}},
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<double> start(test.model.n_block_row() * 2, 0.5);
    if (test.is_missing) {
      EXPECT_THROW(FitMixed<true>(test.model, false, start, 1, 0.0),
                   std::invalid_argument);
    } else {
      EXPECT_THROW(FitMixed<false>(test.model, false, start, 1, 0.0),
                   std::invalid_argument);
    }
  }
}

// The start draw: the same seed gives the same block, the categorical
// columns are probabilities, the normal means are values of the data, the
// variances the items' own, and the draw takes a fixed count of generator
// outputs (block entries, then one per class).
TEST(NormalItems, StartDrawIsFixedBySeed) {
  const Model model = MixedMissing();
  const std::vector<std::size_t> outcomes = model.fitter_outcomes();
  std::vector<double> posterior(model.n_data() * 2);
  std::vector<double> prior(model.n_data() * 2);
  std::vector<double> block(model.n_block_row() * 2);
  const std::vector<double> start = MixedStart();
  EmAlgorithmMixed<true> fitter(
      DataOf(model, outcomes),
      MixedValues{Span<const double>(model.rows), model.n_normal, false},
      Span<const double>(start), FitControl{1, 0.0},
      FitResults{Span<double>(posterior), Span<double>(prior),
                 Span<double>(block), Span<double>()});
  arma::Mat<double> first(model.n_block_row(), 2);
  arma::Mat<double> second(model.n_block_row(), 2);
  std::mt19937_64 rng(17);
  fitter.DrawStart(rng, first);
  std::mt19937_64 again(17);
  fitter.DrawStart(again, second);
  EXPECT_TRUE(arma::approx_equal(first, second, "absdiff", 0.0));
  std::mt19937_64 skipped(17);
  skipped.discard(model.n_block_row() * 2 + 2);
  EXPECT_EQ(rng(), skipped());
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR(first(0, c) + first(1, c) + first(2, c), 1.0, 1e-15);
    for (std::size_t k = 0; k < 2; ++k) {
      const double mean = first(3 + 2 * k, c);
      bool is_a_value = false;
      double sum = 0.0;
      double count = 0.0;
      for (std::size_t i = 0; i < model.n_data(); ++i) {
        const double x = model.rows[i * 3 + 1 + k];
        if (!std::isnan(x)) {
          sum += x;
          count += 1.0;
        }
        is_a_value = is_a_value || x == mean;
      }
      // Where the centre's own value is missing, the item's mean.
      EXPECT_TRUE(is_a_value || std::fabs(mean - sum / count) < 1e-12);
      double square = 0.0;
      for (std::size_t i = 0; i < model.n_data(); ++i) {
        const double x = model.rows[i * 3 + 1 + k];
        if (!std::isnan(x)) {
          square += (x - sum / count) * (x - sum / count);
        }
      }
      EXPECT_NEAR(first(4 + 2 * k, c), square / count, 1e-12);
    }
  }
}

// With the intercept as the only covariate, the regression's prior is one
// free vector too: the regression fitter and the plain one reach the same
// maximum from the same start (the regression's M-step of the prior is a
// Newton step, not the closed form, so only the fixed point is shared).
TEST(NormalItems, RegressionOnTheInterceptReachesThePlainMaximum) {
  for (const bool is_missing : {false, true}) {
    SCOPED_TRACE(is_missing ? "missing" : "observed");
    const Model model = is_missing ? MixedMissing() : Mixed();
    const std::vector<double> start = MixedStart();
    const FitRun plain =
        is_missing ? FitMixed<true>(model, false, start, 5000, 1e-13)
                   : FitMixed<false>(model, false, start, 5000, 1e-13);
    const std::vector<std::size_t> outcomes = model.fitter_outcomes();
    const std::size_t n = model.n_data();
    const std::vector<double> intercept(n, 1.0);
    std::vector<double> posterior(n * 2);
    std::vector<double> prior(n * 2);
    std::vector<double> block(start.size());
    std::vector<double> coeff(1);
    FitData data = DataOf(model, outcomes);
    data.features = Span<const double>(intercept);
    const MixedValues values{Span<const double>(model.rows), model.n_normal,
                             false};
    const FitResults results{Span<double>(posterior), Span<double>(prior),
                             Span<double>(block), Span<double>(coeff)};
    double ln_l = 0.0;
    if (is_missing) {
      EmAlgorithmMixedRegress<true> fitter(data, values,
                                           Span<const double>(start),
                                           FitControl{5000, 1e-13}, results);
      fitter.Fit();
      ln_l = fitter.get_ln_l();
    } else {
      EmAlgorithmMixedRegress<false> fitter(data, values,
                                            Span<const double>(start),
                                            FitControl{5000, 1e-13}, results);
      fitter.Fit();
      ln_l = fitter.get_ln_l();
    }
    EXPECT_NEAR(ln_l, plain.ln_l, 1e-8 * std::fabs(plain.ln_l));
    for (std::size_t k = 0; k < block.size(); ++k) {
      EXPECT_NEAR(block[k], plain.block[k], 1e-5 * (1.0 + std::fabs(block[k])))
          << k;
    }
    // The prior of class 1 is the softmax of its coefficient.
    EXPECT_NEAR(prior[n], 1.0 / (1.0 + std::exp(-coeff[0])), 1e-12);
    EXPECT_NEAR(prior[n], plain.prior[n], 1e-6);
  }
}

// The driver builds its fitters from FitData alone; the values reach this
// fitter through a test-only subclass until FitData carries them.
const MixedValues* g_values = nullptr;

class ProfileFitter : public EmAlgorithmMixed<false> {
 public:
  ProfileFitter(const FitData& data, Span<const double> initial_prob,
                const FitControl& control, FitResults outputs,
                Span<double> ln_l_per_data = Span<double>())
      : EmAlgorithmMixed<false>(data, *g_values, initial_prob, control,
                                outputs, ln_l_per_data) {}
};

// Starts drawn from one seed, fitted by the multi-start driver on one and
// on two threads: the same kept repetition and the same estimates to the bit.
TEST(NormalItems, MultiStartIsTheSameOnOneAndTwoThreads) {
  Model model{{}, 2, 3, {}, {}};
  std::mt19937_64 data_rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double centres[3][2] = {{0.0, 0.0}, {4.0, 1.0}, {1.0, 5.0}};
  for (int i = 0; i < 90; ++i) {
    model.rows.push_back(centres[i % 3][0] + noise(data_rng));
    model.rows.push_back(centres[i % 3][1] + noise(data_rng));
  }
  const MixedValues values{Span<const double>(model.rows), 2, false};
  g_values = &values;
  const std::vector<std::size_t> outcomes = model.fitter_outcomes();
  const std::size_t n = model.n_data();
  const std::size_t n_rep = 6;
  const std::size_t block_size = model.n_block_row() * 3;
  // The starts, drawn from one generator through the kind's draw.
  std::vector<double> starts(n_rep * block_size);
  {
    std::vector<double> posterior(n * 3);
    std::vector<double> prior(n * 3);
    std::vector<double> block(block_size);
    ProfileFitter drawer(DataOf(model, outcomes),
                         Span<const double>(starts).subspan(0, block_size),
                         FitControl{1, 0.0},
                         FitResults{Span<double>(posterior),
                                    Span<double>(prior), Span<double>(block),
                                    Span<double>()});
    std::mt19937_64 rng(2024);
    for (std::size_t r = 0; r < n_rep; ++r) {
      arma::Mat<double> start(starts.data() + r * block_size,
                              model.n_block_row(), 3, false, true);
      drawer.DrawStart(rng, start);
    }
  }
  struct Result {
    std::vector<double> block;
    std::vector<double> posterior;
    std::vector<double> ln_l;
    double best = 0.0;
  };
  auto fit = [&](std::size_t n_thread) {
    Result result;
    std::vector<double> prior(n * 3);
    result.posterior.assign(n * 3, 0.0);
    result.block.assign(block_size, 0.0);
    result.ln_l.assign(n_rep, 0.0);
    EmAlgorithmArray driver(
        DataOf(model, outcomes), Span<const double>(starts),
        FitControl{1000, 1e-10, n_rep, n_thread},
        FitResults{Span<double>(result.posterior), Span<double>(prior),
                   Span<double>(result.block), Span<double>()});
    std::seed_seq seed{7};
    driver.SetSeed(seed);
    driver.set_ln_l_array(Span<double>(result.ln_l));
    driver.Fit<ProfileFitter>();
    result.best = driver.get_optimal_ln_l();
    return result;
  };
  const Result one = fit(1);
  const Result two = fit(2);
  ASSERT_TRUE(std::isfinite(one.best));
  EXPECT_EQ(one.best, two.best);
  EXPECT_EQ(one.ln_l, two.ln_l);
  EXPECT_EQ(one.block, two.block);
  EXPECT_EQ(one.posterior, two.posterior);
  g_values = nullptr;
}

}  // namespace
}  // namespace quillon
