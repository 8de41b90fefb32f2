// The normal items with covariances (equal, mclust's EEE; varying, VVV)
// and the count items together in the mixed fitter, against computations
// of their own: densities with a hand-inverted 2 x 2 matrix and the Poisson
// probability from y!, EM steps written out from the formulas of EM for a
// normal with missing values, the one-class closed form, weights against
// repeated rows, the eigenvalue floor, the start draw, the parameter counts
// and the multi-start driver on one and two threads.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "mixed_test_model.h"
#include "model/symmetric_eigen.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

double NormalDensity(double x, double mean, double variance) {
  return std::exp(-(x - mean) * (x - mean) / (2.0 * variance)) /
         std::sqrt(2.0 * kPi * variance);
}

// The bivariate normal density with the 2 x 2 inverse written out:
// Sigma^-1 = [s22 -s12; -s12 s11] / (s11 s22 - s12^2).
double BivariateDensity(double x1, double x2, double m1, double m2,
                        double s11, double s12, double s22) {
  const double det = s11 * s22 - s12 * s12;
  const double d1 = x1 - m1;
  const double d2 = x2 - m2;
  const double quadratic = (s22 * d1 * d1 - 2.0 * s12 * d1 * d2 + s11 * d2 * d2) / det;
  return std::exp(-0.5 * quadratic) / (2.0 * kPi * std::sqrt(det));
}

double Factorial(double y) {
  double product = 1.0;
  for (double k = 2.0; k <= y; k += 1.0) {
    product *= k;
  }
  return product;
}

double PoissonProbability(double y, double rate) {
  return std::pow(rate, y) * std::exp(-rate) / Factorial(y);
}

// EM written out for models of categorical items, two normal items with a
// full covariance matrix (or none) and count items, on the fitter's block
// layout: categorical probabilities; m1, s11, m2, s21, s22; one rate per
// count item. n_iter steps from `block` and a uniform prior, then the
// log-likelihood at the result. The normal step is EM for a normal with
// missing values: a missing value is replaced by its conditional mean
// m_a + s_ab / s_bb (x_b - m_b), and its conditional variance
// s_aa - s_ab^2 / s_bb is added to the class's sum of squares; the
// covariance is then the weighted mean of (x - mean)(x - mean)' + C around
// the new mean, over the observations with a value observed (varying), or
// the sums of all classes over their total weight (equal).
struct Reference {
  std::vector<double> block;
  std::vector<double> prior;
  double ln_l = 0.0;
};

Reference ReferenceEm(const MixedModel& model, std::vector<double> block,
                      int n_iter) {
  const std::size_t n = model.n_data();
  const std::size_t k_class = model.n_class;
  const std::size_t rows = model.n_block_row();
  const std::size_t n_cat = model.n_outcomes.size();
  const bool is_equal = model.covariance == NormalCovariance::kEqual;
  std::size_t normal_row = 0;
  for (std::size_t k : model.n_outcomes) {
    normal_row += k;
  }
  const bool is_zero = model.covariance == NormalCovariance::kZero;
  const std::size_t count_row =
      normal_row + (model.n_normal == 2 ? (is_zero ? 4 : 5) : 0);
  std::vector<double> prior(k_class, 1.0 / static_cast<double>(k_class));
  auto weight = [&](std::size_t i) {
    return model.weights.empty() ? 1.0 : model.weights[i];
  };
  auto value = [&](std::size_t i, std::size_t j) {
    return model.rows[i * model.n_value() + j];
  };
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
    if (model.n_normal == 2 && is_zero) {
      const double* v = column + normal_row;
      for (std::size_t k = 0; k < 2; ++k) {
        const double x = value(i, n_cat + k);
        if (!std::isnan(x)) {
          product *= NormalDensity(x, v[2 * k], v[2 * k + 1]);
        }
      }
    } else if (model.n_normal == 2) {
      const double* v = column + normal_row;
      const double x1 = value(i, n_cat);
      const double x2 = value(i, n_cat + 1);
      if (!std::isnan(x1) && !std::isnan(x2)) {
        product *= BivariateDensity(x1, x2, v[0], v[2], v[1], v[3], v[4]);
      } else if (!std::isnan(x1)) {
        product *= NormalDensity(x1, v[0], v[1]);
      } else if (!std::isnan(x2)) {
        product *= NormalDensity(x2, v[2], v[4]);
      }
    }
    for (std::size_t k = 0; k < model.n_count; ++k) {
      const double y = value(i, n_cat + model.n_normal + k);
      if (!std::isnan(y)) {
        product *= PoissonProbability(y, column[count_row + k]);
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
    double pooled[3] = {0.0, 0.0, 0.0};
    double pooled_weight = 0.0;
    for (std::size_t c = 0; c < k_class; ++c) {
      const double* old = block.data() + c * rows;
      double* column = next.data() + c * rows;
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
            column[offset + static_cast<std::size_t>(y) - 1] += wt;
            answered += wt;
          }
        }
        for (std::size_t o = 0; o < model.n_outcomes[j]; ++o) {
          column[offset + o] /= answered;
        }
        offset += model.n_outcomes[j];
      }
      // Without covariances each item's own weighted mean and variance
      // over its observed values.
      for (std::size_t k = 0; is_zero && k < model.n_normal; ++k) {
        double sw = 0.0, sx = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = value(i, n_cat + k);
          if (!std::isnan(x)) {
            sw += weight(i) * t[i * k_class + c];
            sx += weight(i) * t[i * k_class + c] * x;
          }
        }
        double square = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double x = value(i, n_cat + k);
          if (!std::isnan(x)) {
            square += weight(i) * t[i * k_class + c] * (x - sx / sw) *
                      (x - sx / sw);
          }
        }
        column[normal_row + 2 * k] = sx / sw;
        column[normal_row + 2 * k + 1] = square / sw;
      }
      if (model.n_normal == 2 && !is_zero) {
        const double* v = old + normal_row;
        const double m1 = v[0], s11 = v[1], m2 = v[2], s12 = v[3], s22 = v[4];
        // Completed values and conditional variances per observation.
        std::vector<double> x1(n), x2(n), c11(n, 0.0), c22(n, 0.0);
        std::vector<bool> counts(n, true);
        for (std::size_t i = 0; i < n; ++i) {
          x1[i] = value(i, n_cat);
          x2[i] = value(i, n_cat + 1);
          if (std::isnan(x1[i]) && std::isnan(x2[i])) {
            counts[i] = false;
          } else if (std::isnan(x1[i])) {
            x1[i] = m1 + s12 / s22 * (x2[i] - m2);
            c11[i] = s11 - s12 * s12 / s22;
          } else if (std::isnan(x2[i])) {
            x2[i] = m2 + s12 / s11 * (x1[i] - m1);
            c22[i] = s22 - s12 * s12 / s11;
          }
        }
        double sw = 0.0, sx1 = 0.0, sx2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          if (counts[i]) {
            const double wt = weight(i) * t[i * k_class + c];
            sw += wt;
            sx1 += wt * x1[i];
            sx2 += wt * x2[i];
          }
        }
        const double mean1 = sx1 / sw;
        const double mean2 = sx2 / sw;
        double q11 = 0.0, q12 = 0.0, q22 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          if (counts[i]) {
            const double wt = weight(i) * t[i * k_class + c];
            q11 += wt * ((x1[i] - mean1) * (x1[i] - mean1) + c11[i]);
            q12 += wt * (x1[i] - mean1) * (x2[i] - mean2);
            q22 += wt * ((x2[i] - mean2) * (x2[i] - mean2) + c22[i]);
          }
        }
        double* u = column + normal_row;
        u[0] = mean1;
        u[1] = q11 / sw;
        u[2] = mean2;
        u[3] = q12 / sw;
        u[4] = q22 / sw;
        pooled[0] += q11;
        pooled[1] += q12;
        pooled[2] += q22;
        pooled_weight += sw;
      }
      for (std::size_t k = 0; k < model.n_count; ++k) {
        double sw = 0.0;
        double sy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double y = value(i, n_cat + model.n_normal + k);
          if (!std::isnan(y)) {
            sw += weight(i) * t[i * k_class + c];
            sy += weight(i) * t[i * k_class + c] * y;
          }
        }
        column[count_row + k] = sy / sw;
      }
    }
    if (model.n_normal == 2 && is_equal) {
      for (std::size_t c = 0; c < k_class; ++c) {
        double* u = next.data() + c * rows + normal_row;
        u[1] = pooled[0] / pooled_weight;
        u[3] = pooled[1] / pooled_weight;
        u[4] = pooled[2] / pooled_weight;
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

// One categorical item of 3 outcomes, two correlated normal items, one
// count item: two groups, the second with higher values, a positive
// correlation in the first and a negative one in the second.
MixedModel Full(NormalCovariance covariance) {
  MixedModel model;
  model.n_outcomes = {3};
  model.n_normal = 2;
  model.n_count = 1;
  model.covariance = covariance;
  model.is_equal_variance = covariance == NormalCovariance::kEqual;
  model.rows = {1, 0.2,  1.1,  0, 1, -0.5, -0.4, 1, 2, 0.8,  1.3,  2,
                1, 0.1,  0.5,  0, 3, 4.9,  12.2, 7, 3, 5.5,  10.1, 4,
                2, 4.2,  11.8, 6, 3, 6.1,  9.9,  5, 2, 5.0,  10.5, 8,
                1, -0.2, -0.1, 1, 1, 1.4,  1.9,  0};
  return model;
}

// The same with values missing: each normal item alone, a count, an answer,
// and a row with no normal value.
MixedModel FullMissing(NormalCovariance covariance) {
  MixedModel model = Full(covariance);
  model.rows[0 * 4 + 1] = kNaN;
  model.rows[4 * 4 + 2] = kNaN;
  model.rows[6 * 4 + 3] = kNaN;
  model.rows[3 * 4 + 0] = 0;
  model.rows[9 * 4 + 1] = kNaN;
  model.rows[9 * 4 + 2] = kNaN;
  return model;
}

// Categorical probabilities; m1, s11, m2, s21, s22; the rate.
std::vector<double> FullStart() {
  return {0.5, 0.3, 0.2, 0.5, 2.0, 1.0, 0.8, 3.0, 2.0,
          0.2, 0.3, 0.5, 4.0, 2.0, 9.0, -0.5, 4.0, 5.0};
}

// The log-likelihood at given parameters worked by hand: two normal items
// with covariances and a count item, two classes with priors 0.3 and 0.7.
// The second observation misses its first normal value (the marginal of the
// second: its mean and variance), the third has neither (the count alone),
// the fourth misses its count.
TEST(Covariances, LogLikelihoodAtGivenParameters) {
  MixedModel model;
  model.n_normal = 2;
  model.n_count = 1;
  model.covariance = NormalCovariance::kVarying;
  model.rows = {0.5, 1.0, 2, kNaN, 3.0, 0, kNaN, kNaN, 5, 2.0, -1.0, kNaN};
  const std::vector<double> block = {0.0, 1.0, 1.0, 0.5, 2.0, 1.5,
                                     2.0, 4.0, 0.0, -1.0, 1.0, 4.0};
  const std::vector<double> prior = {0.3, 0.7};
  auto class_density = [&](std::size_t i, std::size_t c) {
    const double* v = block.data() + 6 * c;
    const double* row = model.rows.data() + 3 * i;
    double f = 1.0;
    if (!std::isnan(row[0]) && !std::isnan(row[1])) {
      f *= BivariateDensity(row[0], row[1], v[0], v[2], v[1], v[3], v[4]);
    } else if (!std::isnan(row[1])) {
      f *= NormalDensity(row[1], v[2], v[4]);
    }
    if (!std::isnan(row[2])) {
      f *= PoissonProbability(row[2], v[5]);
    }
    return f;
  };
  for (const auto covariance :
       {NormalCovariance::kVarying, NormalCovariance::kEqual}) {
    model.covariance = covariance;
    model.is_equal_variance = covariance == NormalCovariance::kEqual;
    // The block is read as given: equal covariances are a property of
    // the M-step's result, not of the density.
    const MixedRun run = RunMixed<true>(model, block, 0, 0.0, &prior);
    double expected = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      expected += std::log(0.3 * class_density(i, 0) + 0.7 * class_density(i, 1));
    }
    EXPECT_NEAR(run.ln_l, expected, 1e-12 * std::fabs(expected));
    const double second = 0.3 * class_density(1, 0) + 0.7 * class_density(1, 1);
    EXPECT_NEAR(run.posterior[1], 0.3 * class_density(1, 0) / second, 1e-13);
  }
}

// The fitter's reference form of a class density (ClassDensity, through
// each kind's Likelihood) against its E-step, for every structure with
// values missing: the same log-likelihood and posterior.
TEST(Covariances, ReferenceFormAgreesWithTheKernel) {
  for (const auto covariance :
       {NormalCovariance::kZero, NormalCovariance::kEqual,
        NormalCovariance::kVarying}) {
    const MixedModel model = FullMissing(covariance);
    const std::vector<double> start =
        covariance == NormalCovariance::kZero
            ? std::vector<double>{0.5, 0.3, 0.2, 0.5, 2.0, 3.0, 2.0, 1.0,
                                  0.2, 0.3, 0.5, 4.0, 2.0, 9.0, 4.0, 5.0}
            : FullStart();
    const std::vector<std::size_t> outcomes = model.fitter_outcomes();
    const std::size_t n = model.n_data();
    std::vector<double> posterior(n * 2), prior(n * 2),
        block(model.n_block_row() * 2);
    EmAlgorithmMixed<true> fitter(
        MixedDataOf(model, outcomes), model.values(), Span<const double>(start),
        FitControl{0, 0.0},
        FitResults{Span<double>(posterior), Span<double>(prior),
                   Span<double>(block), Span<double>()});
    const std::vector<double> prior_vector = {0.35, 0.65};
    fitter.Evaluate(Span<const double>(prior_vector));
    double ln_l = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double first = 0.35 * fitter.ClassDensity(i, 0);
      const double second = 0.65 * fitter.ClassDensity(i, 1);
      ln_l += std::log(first + second);
      EXPECT_NEAR(posterior[i], first / (first + second), 1e-13) << i;
    }
    EXPECT_NEAR(fitter.get_ln_l(), ln_l, 1e-12 * std::fabs(ln_l));
  }
}

// A far value in one class: the product of plain densities underflows, the
// rescaled sum does not.
TEST(Covariances, FarValuesDoNotUnderflow) {
  MixedModel model;
  model.n_normal = 2;
  model.n_count = 1;
  model.covariance = NormalCovariance::kVarying;
  model.rows = {0.0, 0.0, 1, 60.0, 1.0, 700};
  const std::vector<double> block = {0.0, 1.0, 0.0, 0.0, 1.0, 1.0,
                                     1.0, 1.0, 0.0, 0.5, 1.0, 2.0};
  const std::vector<double> prior = {0.5, 0.5};
  const MixedRun run = RunMixed<false>(model, block, 0, 0.0, &prior);
  auto log_density = [&](std::size_t i, std::size_t c) {
    const double* v = block.data() + 6 * c;
    const double* row = model.rows.data() + 3 * i;
    const double det = v[1] * v[4] - v[3] * v[3];
    const double d1 = row[0] - v[0];
    const double d2 = row[1] - v[2];
    double log_factorial = 0.0;
    for (double k = 2.0; k <= row[2]; k += 1.0) {
      log_factorial += std::log(k);
    }
    return -0.5 * (v[4] * d1 * d1 - 2.0 * v[3] * d1 * d2 + v[1] * d2 * d2) /
               det -
           std::log(2.0 * kPi * std::sqrt(det)) + row[2] * std::log(v[5]) -
           v[5] - log_factorial;
  };
  double expected = 0.0;
  for (std::size_t i = 0; i < 2; ++i) {
    const double a = log_density(i, 0);
    const double b = log_density(i, 1);
    const double top = std::max(a, b);
    expected += top + std::log(0.5 * std::exp(a - top) + 0.5 * std::exp(b - top));
  }
  ASSERT_TRUE(std::isfinite(run.ln_l));
  EXPECT_NEAR(run.ln_l, expected, 1e-12 * std::fabs(expected));
}

// One class: the sample mean and the ML covariance matrix (divisor n),
// whatever the structure, and the log-likelihood
// -n/2 (p log 2 pi + log det S + p), det S by cofactors.
TEST(Covariances, OneClassIsTheSampleMeanAndTheMlCovariance) {
  MixedModel model;
  model.n_normal = 3;
  model.n_class = 1;
  model.rows = {1.0, 4.0, 2.0, -1.0, 6.0, 0.5, 3.5, 2.5, 1.0, 2.0, 3.0, 4.0,
                0.0, 5.5, 1.5, 2.5, 2.0, 3.5, 1.5, 4.5, 0.0};
  const std::size_t n = model.n_data();
  double mean[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      mean[a] += model.rows[3 * i + a] / static_cast<double>(n);
    }
  }
  double s[3][3] = {};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        s[a][b] += (model.rows[3 * i + a] - mean[a]) *
                   (model.rows[3 * i + b] - mean[b]) / static_cast<double>(n);
      }
    }
  }
  const double det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                     s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                     s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
  const double expected_ln_l =
      -0.5 * static_cast<double>(n) * (3.0 * std::log(2.0 * kPi) + std::log(det) + 3.0);
  for (const auto covariance :
       {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
    model.covariance = covariance;
    model.is_equal_variance = covariance == NormalCovariance::kEqual;
    const std::vector<double> start = {0.0, 1.0, 0.0, 0.0, 1.0,
                                       0.0, 0.0, 0.0, 1.0};
    const MixedRun run = RunMixed<false>(model, start, 10, 1e-12);
    // Item a: its mean, then Sigma(a, 0..a).
    const std::size_t first[3] = {0, 2, 5};
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_NEAR(run.block[first[a]], mean[a], 1e-12) << a;
      for (std::size_t b = 0; b <= a; ++b) {
        EXPECT_NEAR(run.block[first[a] + 1 + b], s[a][b], 1e-12) << a << b;
      }
    }
    EXPECT_NEAR(run.ln_l, expected_ln_l, 1e-10 * std::fabs(expected_ln_l));
    EXPECT_FALSE(run.is_floored);
  }
}

// EM steps of the fitter against the steps written out, with and without
// missing values, weights, equal and varying covariance matrices, and the
// count item alone beside a categorical one.
TEST(Covariances, EmStepsFollowTheFormulas) {
  struct Case {
    std::string name;
    MixedModel model;
    std::vector<double> start;
    bool is_missing;
  };
  std::vector<Case> cases;
  for (const auto covariance :
       {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
    const std::string structure =
        covariance == NormalCovariance::kEqual ? "equal" : "varying";
    MixedModel weighted = FullMissing(covariance);
    weighted.weights = {1, 2, 0.5, 1, 3, 1, 1, 2, 1, 1.5, 1};
    cases.push_back({structure, Full(covariance), FullStart(), false});
    cases.push_back({structure + " missing", FullMissing(covariance),
                     FullStart(), true});
    cases.push_back({structure + " missing weighted", weighted, FullStart(),
                     true});
  }
  MixedModel counts = FullMissing(NormalCovariance::kZero);
  counts.n_normal = 0;
  std::vector<double> count_rows;
  for (std::size_t i = 0; i < counts.rows.size(); i += 4) {
    count_rows.push_back(counts.rows[i]);
    count_rows.push_back(counts.rows[i + 3]);
  }
  counts.rows = count_rows;
  cases.push_back({"categorical and count", counts,
                   {0.5, 0.3, 0.2, 1.0, 0.2, 0.3, 0.5, 5.0}, true});
  // The count block after the zero-covariance normal block (varying
  // variances: the reference pools none).
  cases.push_back({"zero covariance missing",
                   FullMissing(NormalCovariance::kZero),
                   {0.5, 0.3, 0.2, 0.5, 2.0, 3.0, 2.0, 1.0,
                    0.2, 0.3, 0.5, 4.0, 2.0, 9.0, 4.0, 5.0},
                   true});
  for (const Case& test : cases) {
    for (const int n_iter : {1, 6}) {
      SCOPED_TRACE(test.name + " " + std::to_string(n_iter));
      const MixedRun run = RunMixedAny(test.model, test.is_missing, test.start,
                                       n_iter, kNoStop);
      const Reference reference = ReferenceEm(test.model, test.start, n_iter);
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
      EXPECT_NEAR(run.ln_l, reference.ln_l, 1e-10 * std::fabs(reference.ln_l));
      EXPECT_FALSE(run.is_floored);
      EXPECT_FALSE(run.is_rate_floored);
    }
  }
}

// Whole-number weights count each row so many times.
TEST(Covariances, FrequencyWeightsEqualRepeatedRows) {
  for (const auto covariance :
       {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
    const MixedModel model = FullMissing(covariance);
    MixedModel weighted = model;
    MixedModel repeated = model;
    repeated.rows.clear();
    const std::size_t n_value = model.n_value();
    for (std::size_t i = 0; i < model.n_data(); ++i) {
      const double count = static_cast<double>(i % 3 + 1);
      weighted.weights.push_back(count);
      for (int copy = 0; copy < static_cast<int>(count); ++copy) {
        repeated.rows.insert(repeated.rows.end(),
                             model.rows.begin() + i * n_value,
                             model.rows.begin() + (i + 1) * n_value);
      }
    }
    const MixedRun by_weight = RunMixed<true>(weighted, FullStart(), 9, kNoStop);
    const MixedRun by_row = RunMixed<true>(repeated, FullStart(), 9, kNoStop);
    EXPECT_NEAR(by_weight.ln_l, by_row.ln_l, 1e-10 * std::fabs(by_row.ln_l));
    for (std::size_t k = 0; k < by_row.block.size(); ++k) {
      EXPECT_NEAR(by_weight.block[k], by_row.block[k],
                  1e-10 * (1.0 + std::fabs(by_row.block[k])))
          << k;
    }
  }
}

// A class whose points lie on a line: its covariance matrix goes singular,
// the floor holds its smallest eigenvalue (of the matrix scaled to the
// items' variances) at 1e-6, the log-likelihood stays finite, and the fit
// says so. A class of zeros on the count item puts its rate on the floor.
TEST(Covariances, FloorsHoldOnDegenerateClasses) {
  MixedModel model;
  model.n_normal = 2;
  model.n_count = 1;
  model.covariance = NormalCovariance::kVarying;
  // Eight points on x2 = 2 x1 with no count; eight spread points with
  // counts.
  for (int i = 0; i < 8; ++i) {
    model.rows.insert(model.rows.end(), {1.0 * i, 2.0 * i, 0.0});
  }
  const double spread[8][3] = {{10, 3, 4}, {12, 9, 6}, {9, 14, 3},
                               {14, 6, 5}, {11, 11, 7}, {13, 2, 4},
                               {8, 8, 6},  {15, 13, 5}};
  for (const auto& row : spread) {
    model.rows.insert(model.rows.end(), {row[0], row[1], row[2]});
  }
  const std::vector<double> start = {3.5, 5.0, 7.0, 9.0, 20.0, 0.5,
                                     11.5, 5.0, 8.0, 0.0, 20.0, 5.0};
  const MixedRun run = RunMixed<false>(model, start, 300, 1e-10);
  ASSERT_TRUE(std::isfinite(run.ln_l));
  EXPECT_TRUE(run.is_floored);
  EXPECT_TRUE(run.is_rate_floored);
  // The floors, from the items' ML variances and the count's mean.
  double v[2] = {0.0, 0.0};
  double m[3] = {0.0, 0.0, 0.0};
  const std::size_t n = model.n_data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      m[a] += model.rows[3 * i + a] / static_cast<double>(n);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 2; ++a) {
      v[a] += (model.rows[3 * i + a] - m[a]) * (model.rows[3 * i + a] - m[a]) /
              static_cast<double>(n);
    }
  }
  EXPECT_NEAR(run.block[5], 1e-6 * m[2], 1e-18);
  // The smallest eigenvalue of the scaled 2 x 2 matrix, by its
  // characteristic polynomial.
  const double r11 = run.block[1] / v[0];
  const double r12 = run.block[3] / std::sqrt(v[0] * v[1]);
  const double r22 = run.block[4] / v[1];
  const double half_trace = 0.5 * (r11 + r22);
  const double smallest =
      half_trace - std::sqrt(half_trace * half_trace - (r11 * r22 - r12 * r12));
  EXPECT_NEAR(smallest, 1e-6, 1e-9);
  // The other class never meets a floor.
  EXPECT_GT(run.block[6 + 5], 1.0);
}

// The Jacobi routine on matrices with known eigenvalues: the values, unit
// orthogonal vectors, and the matrix rebuilt from them.
TEST(Covariances, SymmetricEigenRecoversKnownEigenvalues) {
  struct Case {
    std::vector<double> matrix;
    std::vector<double> values;  // ascending
  };
  const std::vector<Case> cases = {
      {{2, 1, 0, 1, 2, 0, 0, 0, 3}, {1, 3, 3}},
      {{4, 0, 0, 9}, {4, 9}},
      // [1 1; 1 1 + 1e-9]: nearly singular, eigenvalues
      // 1 + h/2 -+ sqrt(1 + h^2/4), h = 1e-9.
      {{1, 1, 1, 1 + 1e-9}, {0.5e-9, 2 + 0.5e-9}},
      {{5}, {5}},
  };
  for (const Case& test : cases) {
    const std::size_t n = test.values.size();
    std::vector<double> a = test.matrix;
    std::vector<double> value(n);
    std::vector<double> vector(n * n);
    SymmetricEigen(a.data(), n, value.data(), vector.data());
    std::vector<double> sorted = value;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(sorted[k], test.values[k], 1e-15 * 10.0) << k;
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double rebuilt = 0.0;
        double dot = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          rebuilt += vector[i * n + k] * value[k] * vector[j * n + k];
          dot += vector[k * n + i] * vector[k * n + j];
        }
        EXPECT_NEAR(rebuilt, test.matrix[i * n + j], 1e-14);
        EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-14);
      }
    }
  }
}

// Free parameters per structure, p normal and m count items, K classes.
TEST(Covariances, FreeParameterCounts) {
  struct Case {
    NormalCovariance covariance;
    bool is_equal;
    std::size_t expected;
  };
  // One categorical item of 3 outcomes (2 K), p = 2, m = 1, K = 2:
  // means 4, rates 2; variances 2 (equal) or 4 (varying); covariance
  // matrices 3 (equal) or 6 (varying).
  const std::vector<Case> cases = {
      {NormalCovariance::kZero, true, 4 + 4 + 2 + 2},
      {NormalCovariance::kZero, false, 4 + 4 + 2 + 4},
      {NormalCovariance::kEqual, true, 4 + 4 + 2 + 3},
      {NormalCovariance::kVarying, false, 4 + 4 + 2 + 6},
  };
  for (const Case& test : cases) {
    MixedModel model = Full(test.covariance);
    model.is_equal_variance = test.is_equal;
    std::vector<double> start(model.n_block_row() * 2, 0.0);
    if (test.covariance == NormalCovariance::kZero) {
      start = {0.5, 0.3, 0.2, 0.5, 2.0, 1.0, 3.0, 2.0,
               0.2, 0.3, 0.5, 4.0, 2.0, 9.0, 4.0, 5.0};
    } else {
      start = FullStart();
    }
    EXPECT_EQ(RunMixed<false>(model, start, 1, 0.0).n_parameter, test.expected);
  }
}

// Values and settings the fitter refuses, each with std::invalid_argument.
TEST(Covariances, RefusesValuesThatDoNotFit) {
  struct Case {
    std::string name;
    MixedModel model;
    bool is_missing;
  };
  auto with = [](double count, bool is_missing) {
    MixedModel model;
    model.n_normal = 1;
    model.n_count = 1;
    model.rows = {1.0, 2.0, 2.0, count, 3.0, 1.0};
    (void)is_missing;
    return model;
  };
  MixedModel zeros = with(0.0, false);
  zeros.rows = {1.0, 0.0, 2.0, 0.0, 3.0, 0.0};
  MixedModel equal_varying = Full(NormalCovariance::kEqual);
  equal_varying.is_equal_variance = false;
  MixedModel varying_equal = Full(NormalCovariance::kVarying);
  varying_equal.is_equal_variance = true;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"negative count", with(-1.0, true), true},
      {"fractional count", with(1.5, true), true},
      {"infinite count", with(inf, true), true},
      {"missing count without missing", with(kNaN, false), false},
      {"only zeros", zeros, true},
      {"equal covariances, varying variances", equal_varying, false},
      {"varying covariances, equal variances", varying_equal, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<double> start(test.model.n_block_row() * 2, 0.5);
    if (test.is_missing) {
      EXPECT_THROW(RunMixed<true>(test.model, start, 1, 0.0),
                   std::invalid_argument);
    } else {
      EXPECT_THROW(RunMixed<false>(test.model, start, 1, 0.0),
                   std::invalid_argument);
    }
  }
  // Outcome counts that do not describe the rows of the covariance block.
  const MixedModel model = Full(NormalCovariance::kVarying);
  std::vector<std::size_t> outcomes = {3, 2, 2, 1};
  std::vector<double> posterior(model.n_data() * 2), prior(posterior.size()),
      block(18);
  const std::vector<double> start = FullStart();
  EXPECT_THROW(EmAlgorithmMixed<false>(
                   MixedDataOf(model, outcomes), model.values(),
                   Span<const double>(start), FitControl{1, 0.0},
                   FitResults{Span<double>(posterior), Span<double>(prior),
                              Span<double>(block), Span<double>()}),
               std::invalid_argument);
}

// The start draw: means from the data, each class's covariance matrix the
// items' variances on the diagonal, rates spread around the item's mean, a
// fixed count of generator outputs (block entries, one per class, one per
// count item and class).
TEST(Covariances, StartDrawIsFixedBySeed) {
  const MixedModel model = FullMissing(NormalCovariance::kVarying);
  const std::vector<std::size_t> outcomes = model.fitter_outcomes();
  std::vector<double> posterior(model.n_data() * 2), prior(posterior.size()),
      block(model.n_block_row() * 2);
  const std::vector<double> start = FullStart();
  EmAlgorithmMixed<true> fitter(
      MixedDataOf(model, outcomes), model.values(), Span<const double>(start),
      FitControl{1, 0.0},
      FitResults{Span<double>(posterior), Span<double>(prior),
                 Span<double>(block), Span<double>()});
  EXPECT_EQ(fitter.get_n_pattern(), 4u);
  arma::Mat<double> first(model.n_block_row(), 2);
  arma::Mat<double> second(model.n_block_row(), 2);
  std::mt19937_64 rng(17);
  fitter.DrawStart(rng, first);
  std::mt19937_64 again(17);
  fitter.DrawStart(again, second);
  EXPECT_TRUE(arma::approx_equal(first, second, "absdiff", 0.0));
  std::mt19937_64 skipped(17);
  skipped.discard(model.n_block_row() * 2 + 2 + 2);
  EXPECT_EQ(rng(), skipped());
  double count_mean = 0.0;
  double n_count = 0.0;
  for (std::size_t i = 0; i < model.n_data(); ++i) {
    const double y = model.rows[i * 4 + 3];
    if (!std::isnan(y)) {
      count_mean += y;
      n_count += 1.0;
    }
  }
  count_mean /= n_count;
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(first(6, c), 0.0);  // the covariance
    EXPECT_GT(first(5, c), 0.0);
    EXPECT_GT(first(7, c), 0.0);
    EXPECT_GE(first(8, c), 0.5 * count_mean);
    EXPECT_LT(first(8, c), 1.5 * count_mean);
  }
}

// With the intercept as the only covariate the regression fitter reaches
// the plain fitter's maximum (its prior's M-step is a Newton step, so only
// the fixed point is shared), with covariances and a count item.
TEST(Covariances, RegressionOnTheInterceptReachesThePlainMaximum) {
  for (const auto covariance :
       {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
    const MixedModel model = FullMissing(covariance);
    const std::vector<double> start = FullStart();
    const MixedRun plain = RunMixed<true>(model, start, 5000, 1e-13);
    const std::vector<std::size_t> outcomes = model.fitter_outcomes();
    const std::size_t n = model.n_data();
    const std::vector<double> intercept(n, 1.0);
    std::vector<double> posterior(n * 2), prior(n * 2), block(start.size()),
        coeff(1);
    FitData data = MixedDataOf(model, outcomes);
    data.features = Span<const double>(intercept);
    EmAlgorithmMixedRegress<true> fitter(
        data, model.values(), Span<const double>(start),
        FitControl{5000, 1e-13},
        FitResults{Span<double>(posterior), Span<double>(prior),
                   Span<double>(block), Span<double>(coeff)});
    fitter.Fit();
    EXPECT_NEAR(fitter.get_ln_l(), plain.ln_l, 1e-8 * std::fabs(plain.ln_l));
    for (std::size_t k = 0; k < block.size(); ++k) {
      EXPECT_NEAR(block[k], plain.block[k], 1e-5 * (1.0 + std::fabs(block[k])))
          << k;
    }
    EXPECT_NEAR(prior[n], plain.prior[n], 1e-6);
  }
}

// The driver builds its fitters from FitData alone; the values reach this
// fitter through a test-only subclass.
const MixedValues* g_values = nullptr;

class FullFitter : public EmAlgorithmMixed<true> {
 public:
  FullFitter(const FitData& data, Span<const double> initial_prob,
             const FitControl& control, FitResults outputs,
             Span<double> ln_l_per_data = Span<double>())
      : EmAlgorithmMixed<true>(data, *g_values, initial_prob, control, outputs,
                               ln_l_per_data) {}
};

// Starts drawn from one seed, fitted by the multi-start driver on one and
// on two threads: the same estimates to the bit, for both structures.
TEST(Covariances, MultiStartIsTheSameOnOneAndTwoThreads) {
  for (const auto covariance :
       {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
    MixedModel model;
    model.n_normal = 2;
    model.n_count = 1;
    model.n_class = 3;
    model.covariance = covariance;
    model.is_equal_variance = covariance == NormalCovariance::kEqual;
    std::mt19937_64 data_rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::poisson_distribution<int> count_noise[3] = {
        std::poisson_distribution<int>(1.0), std::poisson_distribution<int>(4.0),
        std::poisson_distribution<int>(9.0)};
    const double centres[3][2] = {{0.0, 0.0}, {4.0, 1.0}, {1.0, 5.0}};
    for (int i = 0; i < 90; ++i) {
      const double e = noise(data_rng);
      model.rows.push_back(centres[i % 3][0] + e);
      model.rows.push_back(centres[i % 3][1] + 0.5 * e + noise(data_rng));
      model.rows.push_back(count_noise[i % 3](data_rng));
      if (i % 11 == 0) {
        model.rows[model.rows.size() - 3 + i % 2] = kNaN;
      }
    }
    const MixedValues values = model.values();
    g_values = &values;
    const std::vector<std::size_t> outcomes = model.fitter_outcomes();
    const std::size_t n = model.n_data();
    const std::size_t n_rep = 6;
    const std::size_t block_size = model.n_block_row() * 3;
    std::vector<double> starts(n_rep * block_size);
    {
      std::vector<double> posterior(n * 3), prior(n * 3), block(block_size);
      FullFitter drawer(MixedDataOf(model, outcomes),
                        Span<const double>(starts).subspan(0, block_size),
                        FitControl{1, 0.0},
                        FitResults{Span<double>(posterior), Span<double>(prior),
                                   Span<double>(block), Span<double>()});
      std::mt19937_64 rng(2024);
      for (std::size_t r = 0; r < n_rep; ++r) {
        arma::Mat<double> start(starts.data() + r * block_size,
                                model.n_block_row(), 3, false, true);
        drawer.DrawStart(rng, start);
      }
    }
    struct Result {
      std::vector<double> block, posterior, ln_l;
      double best = 0.0;
    };
    auto fit = [&](std::size_t n_thread) {
      Result result;
      std::vector<double> prior(n * 3);
      result.posterior.assign(n * 3, 0.0);
      result.block.assign(block_size, 0.0);
      result.ln_l.assign(n_rep, 0.0);
      EmAlgorithmArray driver(
          MixedDataOf(model, outcomes), Span<const double>(starts),
          FitControl{1000, 1e-10, n_rep, n_thread},
          FitResults{Span<double>(result.posterior), Span<double>(prior),
                     Span<double>(result.block), Span<double>()});
      std::seed_seq seed{7};
      driver.SetSeed(seed);
      driver.set_ln_l_array(Span<double>(result.ln_l));
      driver.Fit<FullFitter>();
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
}

}  // namespace
}  // namespace quillon
