// The analytic observed information against central differences of a
// log-likelihood written out here, and the errors it gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "arma.h"
#include "error/observed_information.h"
#include "model/n_outcomes.h"

namespace quillon {
namespace {

// A model at arbitrary (not fitted) parameters: the Hessian formula holds
// everywhere, so no fit is needed.
struct Case {
  std::string name;
  std::size_t n_feature;
  std::vector<std::size_t> counts;
  std::size_t n_cluster;
  std::size_t n_data;
  std::size_t n_missing_every;  // every this many-th response missing; 0 none
};

struct Model {
  Case c;
  std::vector<double> features;  // n_data x n_feature, column-major
  std::vector<int> responses;    // n_data x n_category, column-major
  std::vector<double> theta;     // the free parameters

  std::size_t n_category() const { return c.counts.size(); }
  std::size_t n_prior() const { return c.n_feature * (c.n_cluster - 1); }
  std::size_t n_class() const {
    std::size_t n = 0;
    for (std::size_t l : c.counts) n += l - 1;
    return n;
  }
  std::size_t n_parameter() const {
    return n_prior() + c.n_cluster * n_class();
  }
  std::size_t sum() const {
    std::size_t n = 0;
    for (std::size_t l : c.counts) n += l;
    return n;
  }
  NOutcomes n_outcomes() const {
    return NOutcomes(c.counts.data(), c.counts.size());
  }
  CategoryMajorData Data() const {
    return CategoryMajorData::Categorical(
               Span<const int>(responses.data(), responses.size()),
               n_outcomes(), c.n_data, c.n_cluster)
        .with_features(Span<const double>(features.data(), features.size()),
                       c.n_feature);
  }

  // The prior matrix (n_data x n_cluster) of parameters `par`: a softmax of
  // x_i beta with class 1 at 0.
  std::vector<double> Prior(const std::vector<double>& par) const {
    std::vector<double> prior(c.n_data * c.n_cluster);
    for (std::size_t i = 0; i < c.n_data; ++i) {
      std::vector<double> eta(c.n_cluster, 0.0);
      double total = 0.0;
      for (std::size_t k = 0; k < c.n_cluster; ++k) {
        for (std::size_t f = 0; k > 0 && f < c.n_feature; ++f) {
          const double x = c.n_feature == 1 ? 1.0 : features[f * c.n_data + i];
          eta[k] += x * par[(k - 1) * c.n_feature + f];
        }
        total += std::exp(eta[k]);
      }
      for (std::size_t k = 0; k < c.n_cluster; ++k) {
        prior[k * c.n_data + i] = std::exp(eta[k]) / total;
      }
    }
    return prior;
  }

  // Probabilities in the library's layout: per class, per category, a
  // softmax with outcome 1 at 0.
  std::vector<double> Probs(const std::vector<double>& par) const {
    std::vector<double> probs;
    std::size_t p = n_prior();
    for (std::size_t k = 0; k < c.n_cluster; ++k) {
      for (std::size_t l : c.counts) {
        std::vector<double> e(l, 1.0);
        double total = 1.0;
        for (std::size_t m = 1; m < l; ++m) {
          e[m] = std::exp(par[p++]);
          total += e[m];
        }
        for (double v : e) probs.push_back(v / total);
      }
    }
    return probs;
  }

  double LogLikelihood(const std::vector<double>& par) const {
    const std::vector<double> prior = Prior(par);
    const std::vector<double> probs = Probs(par);
    double ll = 0.0;
    for (std::size_t i = 0; i < c.n_data; ++i) {
      double likelihood = 0.0;
      for (std::size_t k = 0; k < c.n_cluster; ++k) {
        double term = prior[k * c.n_data + i];
        std::size_t offset = k * sum();
        for (std::size_t j = 0; j < n_category(); ++j) {
          const int y = responses[j * c.n_data + i];
          if (y > 0) term *= probs[offset + static_cast<std::size_t>(y - 1)];
          offset += c.counts[j];
        }
        likelihood += term;
      }
      ll += std::log(likelihood);
    }
    return ll;
  }
};

Model MakeModel(const Case& c) {
  Model m{c, {}, {}, {}};
  // Deterministic, varied values without a generator.
  for (std::size_t f = 0; f < c.n_feature; ++f) {
    for (std::size_t i = 0; i < c.n_data; ++i) {
      m.features.push_back(f == 0 ? 1.0 : std::sin(1.7 * i + f) * 1.5);
    }
  }
  std::size_t cell = 0;
  for (std::size_t j = 0; j < m.n_category(); ++j) {
    for (std::size_t i = 0; i < c.n_data; ++i, ++cell) {
      int y = static_cast<int>((i * (j + 2) + i / 3 + j) % c.counts[j]) + 1;
      if (c.n_missing_every > 0 && cell % c.n_missing_every == 3) y = 0;
      m.responses.push_back(y);
    }
  }
  for (std::size_t p = 0; p < m.n_parameter(); ++p) {
    m.theta.push_back(0.9 * std::cos(2.3 * p + 0.4));
  }
  return m;
}

std::vector<Case> Cases() {
  return {
      {"basic", 1, {2, 3, 2}, 3, 14, 0},
      {"missing answers", 1, {3, 2, 2, 3}, 2, 15, 4},
      {"covariates", 3, {2, 3, 2}, 3, 16, 0},
      {"covariates and missing answers", 2, {2, 2, 3}, 2, 13, 5},
  };
}

ObservedInformation Make(const Model& m, std::vector<double>& probs,
                         std::vector<double>& prior) {
  probs = m.Probs(m.theta);
  prior = m.Prior(m.theta);
  return ObservedInformation(m.Data(), probs, prior);
}

TEST(ObservedInformation, EqualsCentralDifferenceHessianOfTheLogLikelihood) {
  for (const Case& c : Cases()) {
    const Model m = MakeModel(c);
    std::vector<double> probs, prior;
    const arma::Mat<double> information = Make(m, probs, prior).CalcInformation();
    const std::size_t n = m.n_parameter();
    ASSERT_EQ(information.n_rows, n) << c.name;
    const double h = 1e-4;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        auto at = [&](double da, double db) {
          std::vector<double> par = m.theta;
          par[a] += da;
          par[b] += db;
          return m.LogLikelihood(par);
        };
        const double hessian =
            (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
        EXPECT_NEAR(information(a, b), -hessian, 1e-5)
            << c.name << ": " << a << ", " << b;
      }
    }
  }
}

TEST(ObservedInformation, ScoreRowsSumToTheCentralDifferenceGradient) {
  for (const Case& c : Cases()) {
    const Model m = MakeModel(c);
    std::vector<double> probs, prior;
    const arma::Row<double> gradient =
        arma::sum(Make(m, probs, prior).CalcScore(), 0);
    const double h = 1e-6;
    for (std::size_t a = 0; a < m.n_parameter(); ++a) {
      std::vector<double> up = m.theta, down = m.theta;
      up[a] += h;
      down[a] -= h;
      EXPECT_NEAR(gradient(a),
                  (m.LogLikelihood(up) - m.LogLikelihood(down)) / (2 * h),
                  1e-7)
          << c.name << ": " << a;
    }
  }
}

TEST(ObservedInformation, ErrorsAreTheDeltaMethodOfTheInverseAndTheSandwich) {
  for (const Case& c : Cases()) {
    const Model m = MakeModel(c);
    std::vector<double> probs, prior;
    ObservedInformation calculator = Make(m, probs, prior);
    const arma::Mat<double> information = calculator.CalcInformation();
    const arma::Mat<double> jacobian = calculator.CalcJacobian();
    const arma::Mat<double> score = calculator.CalcScore();
    // At these arbitrary parameters the information need not be positive
    // definite: the pseudo-inverse keeps only the positive eigenvalues.
    arma::Col<double> eigval;
    arma::Mat<double> eigvec;
    ASSERT_TRUE(arma::eig_sym(eigval, eigvec, information));
    arma::Mat<double> inverse(information.n_rows, information.n_cols,
                              arma::fill::zeros);
    for (arma::uword e = 0; e < eigval.n_elem; ++e) {
      if (eigval(e) > 1e-10 * eigval.max()) {
        inverse += eigvec.col(e) * eigvec.col(e).t() / eigval(e);
      }
    }
    for (bool sandwich : {false, true}) {
      const arma::Mat<double> covariance =
          sandwich ? arma::Mat<double>(inverse * score.t() * score * inverse)
                   : inverse;
      const arma::Col<double> expected =
          arma::sqrt(arma::diagvec(jacobian.t() * covariance * jacobian));
      std::vector<double> prior_error(c.n_cluster), probs_error(
                                                         c.n_cluster * m.sum());
      std::vector<double> coeff(m.n_prior() * m.n_prior());
      std::vector<double> info(m.n_parameter() * m.n_parameter());
      calculator.Calc(sandwich, prior_error, probs_error, coeff, info);
      for (std::size_t e = 0; e < expected.n_elem; ++e) {
        const double actual =
            e < c.n_cluster ? prior_error[e] : probs_error[e - c.n_cluster];
        EXPECT_NEAR(actual, expected(e), 1e-9 * (1 + expected(e)))
            << c.name << (sandwich ? " sandwich " : " observed ") << e;
      }
      for (std::size_t r = 0; r < m.n_prior(); ++r) {
        for (std::size_t s = 0; s < m.n_prior(); ++s) {
          EXPECT_NEAR(coeff[s * m.n_prior() + r], covariance(r, s),
                      1e-9 * (1 + std::abs(covariance(r, s))))
              << c.name;
        }
      }
      EXPECT_TRUE(arma::approx_equal(
          arma::Mat<double>(info.data(), information.n_rows,
                            information.n_cols),
          information, "absdiff", 0.0));
    }
  }
}

TEST(ObservedInformation, AnObservationImpossibleInEveryClassIsAnError) {
  const Model m = MakeModel(Cases()[0]);
  std::vector<double> probs = m.Probs(m.theta);
  std::vector<double> prior = m.Prior(m.theta);
  // Outcome 1 of category 1 impossible in every class; observation 1
  // answers it.
  ASSERT_EQ(m.responses[0], 1);
  for (std::size_t k = 0; k < m.c.n_cluster; ++k) {
    probs[k * m.sum()] = 0.0;
    probs[k * m.sum() + 1] = 1.0;
  }
  // The posterior is made as the rows are summed, so the sums refuse it.
  const ObservedInformation calculator(m.Data(), probs, prior);
  EXPECT_THROW(calculator.CalcInformation(), std::runtime_error);
  EXPECT_THROW(calculator.CalcScoreOuterProduct(), std::runtime_error);
  EXPECT_THROW(calculator.CalcScore(), std::runtime_error);
}

}  // namespace
}  // namespace quillon
