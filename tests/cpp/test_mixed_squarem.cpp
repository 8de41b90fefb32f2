// SQUAREM in the mixed fitter: the check of an extrapolated point class by
// class (probabilities, variances and rates against their floors,
// covariance matrices against the eigenvalue floor), the fall back to the
// plain EM step where a point is refused, and accelerated fits that end at
// the maximum plain EM reaches from the same start, for every structure of
// the normal items, with and without missing values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "em/em_algorithm_mixed.h"
#include "em/mixed_fitter.h"
#include "mixed_test_model.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mixed fitter with its check of extrapolated points counted, or
// refusing every point, and the check itself in reach.
template <bool is_missing>
class Probe : public EmAlgorithmMixed<is_missing> {
 public:
  using Base = EmAlgorithmMixed<is_missing>;
  using Base::Base;
  bool Check(const double* params) const {
    return Base::IsAdmissibleStep(params);
  }
  bool is_refusing = false;
  mutable int n_checked = 0;
  mutable int n_taken = 0;

 protected:
  bool IsAdmissibleStep(const double* params) const override {
    ++n_checked;
    const bool is_taken = !is_refusing && Base::IsAdmissibleStep(params);
    n_taken += is_taken ? 1 : 0;
    return is_taken;
  }
};

// 300 rows from two classes: a categorical item of two answers, two normal
// items correlated 0.5 within a class, a count item; with `is_missing` about
// one value in twenty of each item missing.
MixedModel TwoClasses(NormalCovariance covariance, bool is_equal_variance,
                      bool is_missing) {
  MixedModel model;
  model.n_outcomes = {2};
  model.n_normal = 2;
  model.n_count = 1;
  model.covariance = covariance;
  model.is_equal_variance = is_equal_variance;
  std::mt19937_64 rng(19);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < 300; ++i) {
    const bool second = unit(rng) < 0.4;
    const double z1 = noise(rng);
    const double z2 = 0.5 * z1 + std::sqrt(0.75) * noise(rng);
    std::poisson_distribution<int> count(second ? 6.0 : 2.0);
    double row[4] = {unit(rng) < (second ? 0.8 : 0.3) ? 1.0 : 2.0,
                     (second ? 2.5 : 0.0) + z1,
                     (second ? -2.0 : 0.0) + (second ? 1.5 : 1.0) * z2,
                     static_cast<double>(count(rng))};
    for (std::size_t j = 0; j < 4 && is_missing; ++j) {
      if (unit(rng) < 0.05) {
        row[j] = j == 0 ? 0.0 : kNaN;
      }
    }
    model.rows.insert(model.rows.end(), row, row + 4);
  }
  return model;
}

std::vector<double> StartOf(const MixedModel& model, bool is_missing,
                            unsigned seed) {
  const std::vector<std::size_t> outcomes = model.fitter_outcomes();
  const MixedValues values = model.values();
  const FitData data = MixedDataOf(model, outcomes).with_mixed(&values);
  std::vector<double> start(model.n_block_row() * model.n_class, 0.0);
  std::seed_seq draw{seed};
  DrawMixedStarts(data, is_missing, 1, draw, Span<double>(start));
  return start;
}

struct SquaremRun {
  MixedRun run;
  int n_checked = 0;
  int n_taken = 0;
  double evaluated_ln_l = 0.0;
};

// A fit from `start`, accelerated or not (refusing every extrapolated point
// with `is_refusing`), then one E-step of a fresh fitter at the estimates
// the fit ended on: the log-likelihood the fit reports must be theirs.
template <bool is_missing>
SquaremRun Run(const MixedModel& model, const std::vector<double>& start,
               bool is_accelerated, bool is_refusing, std::uint32_t max_iter,
               double tolerance) {
  SquaremRun result;
  MixedRun& run = result.run;
  run.outcomes = model.fitter_outcomes();
  const std::size_t n = model.n_data();
  run.posterior.assign(n * model.n_class, 0.0);
  run.prior.assign(n * model.n_class, 0.0);
  run.block.assign(model.n_block_row() * model.n_class, 0.0);
  {
    Probe<is_missing> fitter(
        MixedDataOf(model, run.outcomes), model.values(),
        Span<const double>(start), FitControl{max_iter, tolerance},
        FitResults{Span<double>(run.posterior), Span<double>(run.prior),
                   Span<double>(run.block), Span<double>()});
    fitter.set_accelerate(is_accelerated);
    fitter.is_refusing = is_refusing;
    fitter.Fit();
    run.ln_l = fitter.get_ln_l();
    run.n_iter = fitter.get_n_iter();
    run.is_floored = fitter.get_is_variance_floored();
    result.n_checked = fitter.n_checked;
    result.n_taken = fitter.n_taken;
  }
  std::vector<double> prior_vector(model.n_class);
  for (std::size_t c = 0; c < model.n_class; ++c) {
    prior_vector[c] = run.prior[c * n];
  }
  result.evaluated_ln_l =
      RunMixed<is_missing>(model, run.block, 1, kNoStop, &prior_vector).ln_l;
  return result;
}

struct Structure {
  const char* name;
  NormalCovariance covariance;
  bool is_equal_variance;
};

const Structure kStructures[] = {
    {"EEI", NormalCovariance::kZero, true},
    {"VVI", NormalCovariance::kZero, false},
    {"EEE", NormalCovariance::kEqual, true},
    {"VVV", NormalCovariance::kVarying, false},
};

template <bool is_missing>
void ExpectSameMaximum(const Structure& structure) {
  const MixedModel model =
      TwoClasses(structure.covariance, structure.is_equal_variance, is_missing);
  const std::string label =
      std::string(structure.name) + (is_missing ? " missing" : "");
  for (const unsigned seed : {1u, 2u, 3u}) {
    const std::vector<double> start = StartOf(model, is_missing, seed);
    const SquaremRun plain =
        Run<is_missing>(model, start, false, false, 20000, 1e-12);
    const SquaremRun fast =
        Run<is_missing>(model, start, true, false, 20000, 1e-12);
    ASSERT_TRUE(std::isfinite(plain.run.ln_l)) << label;
    EXPECT_NEAR(fast.run.ln_l, plain.run.ln_l, 1e-8 * std::fabs(plain.run.ln_l))
        << label << " seed " << seed;
    for (std::size_t k = 0; k < plain.run.block.size(); ++k) {
      EXPECT_NEAR(fast.run.block[k], plain.run.block[k],
                  1e-4 * (1.0 + std::fabs(plain.run.block[k])))
          << label << " seed " << seed << " entry " << k;
    }
    EXPECT_FALSE(fast.run.is_floored) << label;
    // Extrapolated points were taken, so the comparison is of SQUAREM's
    // path; plain EM checks none.
    EXPECT_GT(fast.n_taken, 0) << label;
    EXPECT_EQ(plain.n_checked, 0) << label;
    // The caches the E-step reads besides the block were made again after
    // the extrapolated steps: a fresh E-step at the end point agrees.
    EXPECT_NEAR(fast.evaluated_ln_l, fast.run.ln_l,
                1e-10 * std::fabs(fast.run.ln_l))
        << label;
  }
}

TEST(MixedSquarem, ReachesTheMaximumOfPlainEm) {
  for (const Structure& structure : kStructures) {
    ExpectSameMaximum<false>(structure);
    ExpectSameMaximum<true>(structure);
  }
}

template <bool is_missing>
void ExpectRefusedIsPlainEm(const Structure& structure) {
  const MixedModel model =
      TwoClasses(structure.covariance, structure.is_equal_variance, is_missing);
  const std::vector<double> start = StartOf(model, is_missing, 4);
  // No tolerance: both take exactly 40 M-steps.
  const SquaremRun plain = Run<is_missing>(model, start, false, false, 40, kNoStop);
  const SquaremRun refused = Run<is_missing>(model, start, true, true, 40, kNoStop);
  EXPECT_GT(refused.n_checked, 0) << structure.name;
  EXPECT_EQ(refused.n_taken, 0) << structure.name;
  EXPECT_EQ(refused.run.n_iter, plain.run.n_iter) << structure.name;
  EXPECT_EQ(refused.run.ln_l, plain.run.ln_l) << structure.name;
  EXPECT_EQ(refused.run.block, plain.run.block) << structure.name;
  EXPECT_EQ(refused.run.posterior, plain.run.posterior) << structure.name;
}

// A refused point leaves the iteration at the second EM step, the same
// arithmetic as plain EM: to the bit.
TEST(MixedSquarem, RefusedExtrapolationFallsBackToPlainEm) {
  for (const Structure& structure : kStructures) {
    ExpectRefusedIsPlainEm<false>(structure);
    ExpectRefusedIsPlainEm<true>(structure);
  }
}

// The items' own (ML) variance and mean over the observed values, computed
// here from the rows.
double ItemMoment(const MixedModel& model, std::size_t j, bool is_variance) {
  double sum = 0.0;
  double square = 0.0;
  double count = 0.0;
  for (std::size_t i = 0; i < model.n_data(); ++i) {
    const double x = model.rows[i * model.n_value() + j];
    if (!std::isnan(x)) {
      sum += x;
      square += x * x;
      count += 1.0;
    }
  }
  const double mean = sum / count;
  return is_variance ? square / count - mean * mean : mean;
}

// Points around a sound one, each with one part changed, against the
// floors: a variance or rate 1e-6 of the item's own (mean) is the floor, a
// covariance matrix scaled to the items' variances with smallest
// eigenvalue 1 - rho must keep it at 1e-6 or more.
TEST(MixedSquarem, ChecksEachPartOfAnExtrapolatedPoint) {
  for (const Structure& structure : {kStructures[1], kStructures[3]}) {
    const bool has_covariance =
        structure.covariance != NormalCovariance::kZero;
    const MixedModel model =
        TwoClasses(structure.covariance, structure.is_equal_variance, false);
    const std::vector<std::size_t> outcomes = model.fitter_outcomes();
    const std::size_t n_row = model.n_block_row();
    std::vector<double> start = StartOf(model, false, 1);
    std::vector<double> posterior(model.n_data() * 2);
    std::vector<double> prior(posterior.size());
    std::vector<double> block(start.size());
    Probe<false> probe(MixedDataOf(model, outcomes), model.values(),
                       Span<const double>(start), FitControl{1, kNoStop},
                       FitResults{Span<double>(posterior), Span<double>(prior),
                                  Span<double>(block), Span<double>()});
    const double v1 = ItemMoment(model, 1, true);
    const double v2 = ItemMoment(model, 2, true);
    const double count_mean = ItemMoment(model, 3, false);
    // The point: the start, then the prior (0.6, 0.4). Rows of class 1
    // (column 1): 0-1 the answers; 2 and 3 or 2 to 6 the normal block; the
    // last the rate.
    std::vector<double> sound = start;
    sound.push_back(0.6);
    sound.push_back(0.4);
    const std::size_t c1 = n_row;
    const std::size_t rate = c1 + n_row - 1;
    // Rows of item 2's variance (zero covariances: mean, variance per item;
    // with covariances item 0: mean, S00; item 1: mean, S10, S11).
    const std::size_t mean2 = c1 + (has_covariance ? 4 : 4);
    const std::size_t var2 = c1 + (has_covariance ? 6 : 5);
    struct Case {
      const char* name;
      std::size_t row;
      double value;
      bool is_admissible;
    };
    std::vector<Case> cases = {
        {"sound", 0, sound[0], true},
        {"probability above 1", c1, 1.2, false},
        {"probability below 0", c1 + 1, -0.2, false},
        {"mean NaN", mean2, kNaN, false},
        {"mean infinite", mean2, std::numeric_limits<double>::infinity(), false},
        {"variance below its floor", var2, 0.5e-6 * v2, false},
        {"variance just above its floor", var2, 2e-6 * v2, true},
        {"rate below its floor", rate, 0.5e-6 * count_mean, false},
        {"rate just above its floor", rate, 2e-6 * count_mean, true},
        {"rate infinite", rate, std::numeric_limits<double>::infinity(), false},
        {"prior below 0", 2 * n_row, -0.1, false},
        {"prior above 1", 2 * n_row + 1, 1.1, false},
    };
    for (const Case& test_case : cases) {
      std::vector<double> point = sound;
      point[test_case.row] = test_case.value;
      EXPECT_EQ(probe.Check(point.data()), test_case.is_admissible)
          << structure.name << ": " << test_case.name;
    }
    if (!has_covariance) {
      continue;
    }
    // Class 1's matrix D^1/2 [1 rho; rho 1] D^1/2: eigenvalues 1 +- rho of
    // the scaled matrix; and one that is not a covariance matrix at all.
    struct Matrix {
      double rho;
      bool is_admissible;
    };
    for (const Matrix& matrix : {Matrix{0.5, true}, Matrix{-0.5, true},
                                 Matrix{1.0 - 2e-6, true},
                                 Matrix{1.0 - 0.5e-6, false},
                                 Matrix{-(1.0 - 0.5e-6), false},
                                 Matrix{1.0, false}, Matrix{1.5, false}}) {
      std::vector<double> point = sound;
      point[c1 + 3] = v1;
      point[c1 + 5] = matrix.rho * std::sqrt(v1 * v2);
      point[c1 + 6] = v2;
      EXPECT_EQ(probe.Check(point.data()), matrix.is_admissible)
          << "rho " << matrix.rho;
    }
  }
}

}  // namespace
}  // namespace quillon
