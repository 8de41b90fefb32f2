// The normal items with covariances for every item count the kind has code
// of its own for (1 to 8 items, rows with every item observed) and one
// beyond it (the general loops): densities and posteriors against the
// multivariate normal density by Armadillo's inverse and determinant of the
// observed block, with and without missing values, and one EM step against
// the weighted means and covariance matrices written out. And the shortcut
// of the M-step's eigenvalue floor: where the Cholesky test lets a matrix
// pass, the eigenvalues would not have floored it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arma.h"
#include "em/em_algorithm_mixed.h"
#include "mixed_test_model.h"
#include "model/symmetric_eigen.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// p items, 48 rows (enough that no class matrix is near singular for 9
// items) in two groups of shifted means, correlated through a
// shared term; with `missing`, rows 2, 5, 8, ... miss item (i % p) (and
// row 4 misses all but its last item where there are three or more).
MixedModel CountModel(std::size_t p, NormalCovariance covariance,
                      bool missing) {
  MixedModel model;
  model.n_normal = p;
  model.covariance = covariance;
  model.is_equal_variance = covariance == NormalCovariance::kEqual;
  const std::size_t n = 48;
  std::mt19937_64 rng(7 + p);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double shared = noise(rng);
    for (std::size_t a = 0; a < p; ++a) {
      double x = 2.0 * static_cast<double>(i % 2) + 0.7 * shared +
                 0.5 * noise(rng) + 0.1 * static_cast<double>(a);
      if (missing && p > 1 && i % 3 == 2 && a == i % p) {
        x = kNaN;
      }
      if (missing && p > 2 && i == 4 && a + 1 < p) {
        x = kNaN;
      }
      model.rows.push_back(x);
    }
  }
  return model;
}

// Class c's mean and covariance matrix (the same matrix in both classes with
// equal covariances), and the block the fitter reads: item a's mean, then
// Sigma(a, 0..a).
struct Start {
  std::vector<arma::vec> mean;
  std::vector<arma::mat> sigma;
  std::vector<double> block;
};

Start MakeStart(std::size_t p, NormalCovariance covariance) {
  Start start;
  std::mt19937_64 rng(11 + p);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::size_t c = 0; c < 2; ++c) {
    arma::vec mean(p);
    arma::mat root(p, p);
    for (std::size_t a = 0; a < p; ++a) {
      mean[a] = 2.0 * static_cast<double>(c) + 0.1 * static_cast<double>(a);
      for (std::size_t b = 0; b < p; ++b) {
        root(a, b) = 0.4 * noise(rng);
      }
    }
    arma::mat sigma = root * root.t() + 0.5 * arma::eye(p, p);
    if (covariance == NormalCovariance::kEqual && c == 1) {
      sigma = start.sigma[0];
    }
    start.mean.push_back(mean);
    start.sigma.push_back(sigma);
    for (std::size_t a = 0; a < p; ++a) {
      start.block.push_back(mean[a]);
      for (std::size_t b = 0; b <= a; ++b) {
        start.block.push_back(sigma(a, b));
      }
    }
  }
  return start;
}

// The normal density of a row's observed values (1 with none).
double Density(const double* row, std::size_t p, const arma::vec& mean,
               const arma::mat& sigma) {
  std::vector<arma::uword> observed;
  for (std::size_t a = 0; a < p; ++a) {
    if (!std::isnan(row[a])) {
      observed.push_back(a);
    }
  }
  if (observed.empty()) {
    return 1.0;
  }
  const arma::uvec index(observed);
  const arma::mat block = sigma.submat(index, index);
  arma::vec d(observed.size());
  for (std::size_t s = 0; s < observed.size(); ++s) {
    d[s] = row[observed[s]] - mean[observed[s]];
  }
  const double quadratic = arma::as_scalar(d.t() * arma::inv(block) * d);
  return std::exp(-0.5 * quadratic) /
         std::sqrt(std::pow(2.0 * kPi, static_cast<double>(observed.size())) *
                   arma::det(block));
}

std::vector<std::size_t> ItemCounts() {
  return {1, 2, 3, 4, 5, 6, 7, 8, 9};
}

// The E-step at given parameters and prior: every item count, both
// structures, complete and with missing values (the fitter that skips
// them, also on complete data, where its rows take the fixed-count code
// too).
TEST(CovarianceItemCounts, DensitiesMatchTheNormalDensity) {
  for (const std::size_t p : ItemCounts()) {
    for (const auto covariance :
         {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
      for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE("p " + std::to_string(p) + " structure " +
                     std::to_string(static_cast<int>(covariance)) +
                     " variant " + std::to_string(variant));
        const bool has_missing = variant == 2;
        const MixedModel model = CountModel(p, covariance, has_missing);
        const Start start = MakeStart(p, covariance);
        const std::vector<double> prior = {0.35, 0.65};
        const MixedRun run =
            variant == 0
                ? RunMixed<false>(model, start.block, 0, 0.0, &prior)
                : RunMixed<true>(model, start.block, 0, 0.0, &prior);
        const std::size_t n = model.n_data();
        double ln_l = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double* row = model.rows.data() + i * p;
          const double first =
              0.35 * Density(row, p, start.mean[0], start.sigma[0]);
          const double second =
              0.65 * Density(row, p, start.mean[1], start.sigma[1]);
          ln_l += std::log(first + second);
          EXPECT_NEAR(run.posterior[i], first / (first + second), 1e-12)
              << i;
        }
        EXPECT_NEAR(run.ln_l, ln_l, 1e-12 * std::fabs(ln_l));
      }
    }
  }
}

// One EM step from the start with a uniform prior on complete rows: each
// class's weighted mean and weighted ML covariance matrix (varying), or the
// classes' scatter matrices summed over the number of rows (equal).
TEST(CovarianceItemCounts, OneStepIsTheWeightedMeansAndCovariances) {
  for (const std::size_t p : ItemCounts()) {
    for (const auto covariance :
         {NormalCovariance::kEqual, NormalCovariance::kVarying}) {
      for (const bool skips_missing : {false, true}) {
        SCOPED_TRACE("p " + std::to_string(p) + " structure " +
                     std::to_string(static_cast<int>(covariance)) +
                     (skips_missing ? " skipping" : ""));
        const MixedModel model = CountModel(p, covariance, false);
        const Start start = MakeStart(p, covariance);
        const MixedRun run =
            skips_missing ? RunMixed<true>(model, start.block, 1, kNoStop)
                          : RunMixed<false>(model, start.block, 1, kNoStop);
        const std::size_t n = model.n_data();
        arma::mat x(n, p);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t a = 0; a < p; ++a) {
            x(i, a) = model.rows[i * p + a];
          }
        }
        arma::mat tau(n, 2);
        for (std::size_t i = 0; i < n; ++i) {
          const double* row = model.rows.data() + i * p;
          const double first = Density(row, p, start.mean[0], start.sigma[0]);
          const double second =
              Density(row, p, start.mean[1], start.sigma[1]);
          tau(i, 0) = first / (first + second);
          tau(i, 1) = second / (first + second);
        }
        std::vector<arma::vec> mean(2);
        std::vector<arma::mat> scatter(2);
        for (std::size_t c = 0; c < 2; ++c) {
          const double weight = arma::accu(tau.col(c));
          mean[c] = x.t() * tau.col(c) / weight;
          const arma::mat centred = x.each_row() - mean[c].t();
          scatter[c] = centred.t() * arma::diagmat(tau.col(c)) * centred;
          if (covariance == NormalCovariance::kVarying) {
            scatter[c] /= weight;
          }
        }
        if (covariance == NormalCovariance::kEqual) {
          const arma::mat pooled =
              (scatter[0] + scatter[1]) / static_cast<double>(n);
          scatter = {pooled, pooled};
        }
        const std::size_t rows = model.n_block_row();
        for (std::size_t c = 0; c < 2; ++c) {
          std::size_t k = c * rows;
          for (std::size_t a = 0; a < p; ++a) {
            EXPECT_NEAR(run.block[k], mean[c][a],
                        1e-10 * (1.0 + std::fabs(mean[c][a])))
                << c << " mean " << a;
            ++k;
            for (std::size_t b = 0; b <= a; ++b, ++k) {
              EXPECT_NEAR(run.block[k], scatter[c](a, b),
                          1e-10 * (1.0 + std::fabs(scatter[c](a, b))))
                  << c << " sigma " << a << b;
            }
          }
        }
        EXPECT_FALSE(run.is_floored);
      }
    }
  }
}

// Matrices Q diag(lambda) Q' with Q a random rotation and the smallest
// eigenvalue at the floor plus a gap from far below to well above it:
// whenever the Cholesky factorisation less the floor and the margin goes
// through, the Jacobi eigenvalues are all on or above the floor (so
// skipping them changes nothing), and from a gap of twice the margin on it
// does go through (so the shortcut is taken where it should be).
TEST(CovarianceItemCounts, CholeskyShortcutAgreesWithTheEigenvalues) {
  constexpr double kFloor = 1e-6;
  constexpr double kMargin = 1e-9;
  const std::vector<double> gaps = {-1e-7, -1e-12, 0.0,  1e-15, 1e-12,
                                    1e-10, 1e-9,   3e-9, 1e-8,  2e-6,
                                    0.5};
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> spread(0.05, 2.0);
  for (const std::size_t p : ItemCounts()) {
    for (const double gap : gaps) {
      for (int draw = 0; draw < 4; ++draw) {
        SCOPED_TRACE("p " + std::to_string(p) + " gap " +
                     std::to_string(gap) + " draw " + std::to_string(draw));
        arma::mat q;
        arma::mat r;
        arma::qr(q, r, arma::mat(p, p).imbue([&] { return noise(rng); }));
        arma::vec lambda(p);
        for (std::size_t k = 0; k < p; ++k) {
          lambda[k] = spread(rng);
        }
        lambda[draw % p] = kFloor + gap;
        arma::mat matrix = q * arma::diagmat(lambda) * q.t();
        matrix = 0.5 * (matrix + matrix.t());
        const arma::mat row_major = matrix.t();
        std::vector<double> factor(p * p);
        const double trace = arma::trace(matrix);
        const bool passes = CholeskyGoesThrough(
            row_major.memptr(), p, kFloor + kMargin * trace, factor.data());
        std::vector<double> a(row_major.memptr(),
                              row_major.memptr() + p * p);
        std::vector<double> value(p);
        std::vector<double> vector(p * p);
        SymmetricEigen(a.data(), p, value.data(), vector.data());
        const double smallest = *std::min_element(value.begin(), value.end());
        if (passes) {
          EXPECT_GE(smallest, kFloor);
        }
        if (gap >= 2.0 * kMargin * trace + 1e-12) {
          EXPECT_TRUE(passes);
        }
        if (gap < 0.0) {
          EXPECT_FALSE(passes);
        }
      }
    }
  }
}

// The test itself: a NaN or infinite entry, and a matrix that is not
// positive definite, fail it; the factor it leaves is the Cholesky factor
// of the shifted matrix.
TEST(CovarianceItemCounts, CholeskyTestRefusesWhatIsNotDefinite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> matrix;
    double shift;
    bool passes;
  };
  const std::vector<Case> cases = {
      // Eigenvalues 3.5 -+ sqrt(4.25), the smaller 1.438: less 1.4 I the
      // determinant is 2.6 * 1.6 - 4 > 0, less 1.5 I it is 2.5 * 1.5 - 4 < 0.
      {{4, 2, 2, 3}, 0.0, true},
      {{4, 2, 2, 3}, 1.4, true},
      {{4, 2, 2, 3}, 1.5, false},
      {{4, 2, 2, 1}, 0.0, false},    // determinant 0
      {{1, 2, 2, 1}, 0.0, false},    // indefinite
      {{kNaN, 0, 0, 1}, 0.0, false},
      {{1, 0, kNaN, 1}, 0.0, false},
      {{1, 0, inf, 1}, 0.0, false},
      {{inf, 0, 0, 1}, 0.0, false},
      {{2}, 1.0, true},
      {{2}, 2.0, false},
  };
  for (const Case& test : cases) {
    const std::size_t n = test.matrix.size() == 1 ? 1 : 2;
    std::vector<double> factor(n * n, 0.0);
    EXPECT_EQ(CholeskyGoesThrough(test.matrix.data(), n, test.shift,
                                  factor.data()),
              test.passes)
        << test.matrix[0] << " " << test.shift;
  }
  std::vector<double> factor(4, 0.0);
  const std::vector<double> matrix = {4, 2, 2, 3};
  ASSERT_TRUE(CholeskyGoesThrough(matrix.data(), 2, 1.0, factor.data()));
  // [3 2; 2 2]: l11 = sqrt 3, l21 = 2 / sqrt 3, l22 = sqrt(2 - 4 / 3).
  EXPECT_NEAR(factor[0], std::sqrt(3.0), 1e-15);
  EXPECT_NEAR(factor[2], 2.0 / std::sqrt(3.0), 1e-15);
  EXPECT_NEAR(factor[3], std::sqrt(2.0 - 4.0 / 3.0), 1e-15);
}

}  // namespace
}  // namespace quillon
