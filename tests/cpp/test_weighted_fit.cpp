// Observation weights in the fitters: whole-number weights give the fit of
// the data with each row repeated that many times, and rescaling the weights
// leaves the estimates where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "em/em_algorithm.h"
#include "em/em_algorithm_nan.h"
#include "em/em_algorithm_regress.h"
#include "em_test_data.h"
#include "model/fit_inputs.h"

namespace quillon {
namespace {

constexpr std::size_t kCluster = 3;

// Rows, covariates and weights of a small data set, and what one fit of it
// left behind.
struct Rows {
  std::vector<int> responses;
  std::vector<double> features;  // n x 2, or empty
  std::vector<double> weights;   // empty: all 1
  std::vector<std::size_t> counts;
  std::size_t n;
};

struct Fitted {
  std::vector<double> probs;
  std::vector<double> prior;
  std::vector<double> coeff;
  double ln_l;
  std::uint32_t n_iter;
};

// 80 observations of 4 categories; every fifth answer missing for the
// missing-answer kinds; weights 1, 2 or 3.
Rows MakeRows(bool is_missing, bool is_regress) {
  const test::RegressData made = test::MakeRegressData(80, 4, 11);
  Rows rows{made.data.responses, {}, {}, made.data.counts, 80};
  if (is_regress) {
    rows.features = made.features;
  }
  if (is_missing) {
    for (std::size_t e = 3; e < rows.responses.size(); e += 5) {
      rows.responses[e] = 0;
    }
  }
  for (std::size_t i = 0; i < rows.n; ++i) {
    rows.weights.push_back(static_cast<double>(1 + (i * 7) % 3));
  }
  return rows;
}

// The rows repeated as many times as their weight says, unweighted.
Rows Expand(const Rows& rows) {
  Rows out{{}, {}, {}, rows.counts, 0};
  const std::size_t n_category = rows.counts.size();
  std::vector<double> x;
  for (std::size_t i = 0; i < rows.n; ++i) {
    for (int copy = 0; copy < static_cast<int>(rows.weights[i]); ++copy) {
      out.responses.insert(out.responses.end(),
                           rows.responses.begin() + i * n_category,
                           rows.responses.begin() + (i + 1) * n_category);
      if (!rows.features.empty()) {
        x.push_back(rows.features[rows.n + i]);
      }
      ++out.n;
    }
  }
  if (!rows.features.empty()) {
    out.features.assign(out.n, 1.0);
    out.features.insert(out.features.end(), x.begin(), x.end());
  }
  return out;
}

template <typename Fitter>
Fitted FitRows(const Rows& rows, const std::vector<double>& initial_prob) {
  const NOutcomes n_outcomes(rows.counts.data(), rows.counts.size());
  const std::size_t n_feature = rows.features.empty() ? 1 : 2;
  Fitted fitted{std::vector<double>(n_outcomes.sum() * kCluster),
                std::vector<double>(rows.n * kCluster),
                std::vector<double>(n_feature * (kCluster - 1)), 0.0, 0};
  std::vector<double> posterior(rows.n * kCluster);
  const FitData data =
      FitData::Categorical(Span<const int>(rows.responses), n_outcomes, rows.n,
                           kCluster)
          .with_features(Span<const double>(rows.features), n_feature)
          .with_weights(Span<const double>(rows.weights));
  // A fixed number of iterations: the two fits must take the same steps.
  Fitter fitter(data, Span<const double>(initial_prob),
                FitControl{60, -1.0, 1, 1},
                FitResults{Span<double>(posterior), Span<double>(fitted.prior),
                           Span<double>(fitted.probs),
                           Span<double>(fitted.coeff)});
  fitter.Fit();
  fitted.ln_l = fitter.get_ln_l();
  fitted.n_iter = fitter.get_n_iter();
  return fitted;
}

void ExpectNear(const std::vector<double>& a, const std::vector<double>& b,
                double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t e = 0; e < a.size(); ++e) {
    EXPECT_NEAR(a[e], b[e], tolerance) << "entry " << e;
  }
}

template <typename T>
class WeightedFit : public ::testing::Test {};

using FitterKinds = ::testing::Types<EmAlgorithm, EmAlgorithmNan,
                                     EmAlgorithmRegress, EmAlgorithmNanRegress>;
TYPED_TEST_SUITE(WeightedFit, FitterKinds);

bool IsMissingKind(const EmAlgorithm*) { return false; }
bool IsMissingKind(const EmAlgorithmNan*) { return true; }
bool IsMissingKind(const EmAlgorithmRegress*) { return false; }
bool IsMissingKind(const EmAlgorithmNanRegress*) { return true; }

TYPED_TEST(WeightedFit, WholeWeightsFitAsTheRepeatedRows) {
  const bool is_regress = std::is_base_of<EmAlgorithmRegress, TypeParam>::value;
  const Rows rows =
      MakeRows(IsMissingKind(static_cast<TypeParam*>(nullptr)), is_regress);
  const Rows expanded = Expand(rows);
  ASSERT_GT(expanded.n, rows.n);
  const NOutcomes n_outcomes(rows.counts.data(), rows.counts.size());
  std::mt19937_64 rng(5);
  const std::vector<double> initial_prob =
      RandomInitialProb(n_outcomes, kCluster, 1, rng);

  const Fitted weighted = FitRows<TypeParam>(rows, initial_prob);
  const Fitted repeated = FitRows<TypeParam>(expanded, initial_prob);
  EXPECT_EQ(weighted.n_iter, repeated.n_iter);
  EXPECT_NEAR(weighted.ln_l, repeated.ln_l, 1e-10 * std::abs(repeated.ln_l));
  ExpectNear(weighted.probs, repeated.probs, 1e-10);
  ExpectNear(weighted.coeff, repeated.coeff, 1e-8);
  // The log-likelihood is that of the estimates, counted w_i times.
  test::LcaData as_data{rows.counts, rows.responses, rows.n};
  std::vector<double> ln_l_terms(rows.n);
  double expected = 0.0;
  for (std::size_t i = 0; i < rows.n; ++i) {
    test::LcaData one{rows.counts,
                      std::vector<int>(rows.responses.begin() +
                                           i * rows.counts.size(),
                                       rows.responses.begin() +
                                           (i + 1) * rows.counts.size()),
                      1};
    std::vector<double> prior_i(kCluster);
    for (std::size_t c = 0; c < kCluster; ++c) {
      prior_i[c] = weighted.prior[c * rows.n + i];
    }
    expected += rows.weights[i] *
                test::LogLikelihood(one, weighted.probs, prior_i, kCluster);
  }
  EXPECT_NEAR(weighted.ln_l, expected, 1e-9 * std::abs(expected));
}

TYPED_TEST(WeightedFit, RescaledWeightsGiveTheSameEstimates) {
  const bool is_regress = std::is_base_of<EmAlgorithmRegress, TypeParam>::value;
  Rows rows =
      MakeRows(IsMissingKind(static_cast<TypeParam*>(nullptr)), is_regress);
  // Weights that are not whole numbers, then the same times 0.37.
  for (std::size_t i = 0; i < rows.n; ++i) {
    rows.weights[i] = 0.5 + std::fmod(0.618 * static_cast<double>(i), 1.0);
  }
  Rows scaled = rows;
  for (double& w : scaled.weights) {
    w *= 0.37;
  }
  const NOutcomes n_outcomes(rows.counts.data(), rows.counts.size());
  std::mt19937_64 rng(9);
  const std::vector<double> initial_prob =
      RandomInitialProb(n_outcomes, kCluster, 1, rng);
  const Fitted a = FitRows<TypeParam>(rows, initial_prob);
  const Fitted b = FitRows<TypeParam>(scaled, initial_prob);
  EXPECT_NEAR(b.ln_l, 0.37 * a.ln_l, 1e-10 * std::abs(a.ln_l));
  ExpectNear(a.probs, b.probs, 1e-10);
  ExpectNear(a.prior, b.prior, 1e-10);
  // The coefficients of the regression kinds grow without bound here (the
  // fixture separates the classes; full Newton steps take them past 100 in
  // 60 iterations), so they agree to a relative 1e-10.
  double largest = 1.0;
  for (double value : a.coeff) {
    largest = std::max(largest, std::abs(value));
  }
  ExpectNear(a.coeff, b.coeff, 1e-10 * largest);
}

}  // namespace
}  // namespace quillon
