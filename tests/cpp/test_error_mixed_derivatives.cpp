// The scores and observed information of a fit with categorical, normal and
// count items against central differences: the scores against those of a
// per-row log-likelihood written out here, the information against those
// of the weighted sum of the scores. The point is arbitrary (the formulas
// hold anywhere, not only at a maximum).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "arma.h"
#include "error/mixed_derivatives.h"

namespace quillon {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  std::string name;
  bool full_covariance;
  bool shared_spread;  // one spread for both classes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two classes, six rows, an intercept and a covariate. Item A (3 answers):
// class 1 holds answer 3 at 0.1, the other two share 0.9; class 2 has all
// three free. Item B (2 answers): class 1 free, class 2 holds both at 1
// and 0 (a row answering 2 cannot be in class 2). Two normal items, row 3
// missing the first; one count item, row 5 missing it; row 4 misses A.
struct Fixture {
  static constexpr std::size_t n = 6;
  static constexpr std::size_t n_class = 2;
  static constexpr std::size_t p = 2;
  Case c;
  std::vector<double> features = {1,    1,   1,   1,    1,   1,
                                  -0.5, 0.3, 1.2, -1.0, 0.1, 0.7};
  std::vector<double> weights = {1.0, 2.0, 0.5, 1.5, 1.0, 3.0};
  std::vector<int> responses;  // 2 x n
  std::vector<int> n_answers = {3, 2};
  std::vector<int> answer_index;
  std::vector<double> answer_value;
  std::vector<double> values = {0.2, 1.5, kNaN, -0.4, 2.2, 0.9,
                                1.1, 0.3, 2.0,  -0.7, 1.4, 0.5};
  std::vector<double> counts = {0, 3, 1, 5, kNaN, 2};
  std::vector<int> prior_index;
  std::vector<int> mean_index;
  std::vector<int> spread_index;
  std::vector<int> rate_index;
  std::vector<double> theta;
  int next = 0;

  int Take(double value) {
    theta.push_back(value);
    return next++;
  }

  explicit Fixture(Case c_in) : c(c_in) {
    // Codes by row: (A, B); 0 missing.
    const int a[n] = {1, 3, 2, 0, 1, 3};
    const int b[n] = {1, 1, 2, 1, 2, 1};
    for (std::size_t i = 0; i < n; ++i) {
      responses.push_back(a[i]);
      responses.push_back(b[i]);
    }
    prior_index = {Take(0.3), Take(-0.8)};
    // A, class 1: reference 1, free 2, held 3; class 2: reference 1, free
    // 2 and 3. B, class 1: reference 1, free 2; class 2: all held.
    answer_index = {kReferenceAnswer, Take(0.4),  kHeldAnswer,
                    kReferenceAnswer, Take(-0.6), Take(0.2)};
    answer_value = {0.5, 0.4, 0.1, 0.3, 0.2, 0.5};
    answer_index.insert(answer_index.end(), {kReferenceAnswer, Take(0.7),
                                             kHeldAnswer, kHeldAnswer});
    answer_value.insert(answer_value.end(), {0.3, 0.7, 1.0, 0.0});
    // Means n_class x p, column-major.
    const double mu[n_class * p] = {0.1, 1.3, 0.8, 0.2};
    for (double m : mu) mean_index.push_back(Take(m));
    const std::size_t n_spread = c.full_covariance ? p + p * (p - 1) / 2 : p;
    // Class by class, the spread (log variances; or log diagonal, below).
    const double spread[n_class][3] = {{-0.2, 0.3, 0.4}, {0.25, -0.1, -0.3}};
    spread_index.assign(n_class * n_spread, 0);
    for (std::size_t k = 0; k < n_class; ++k) {
      for (std::size_t e = 0; e < n_spread; ++e) {
        spread_index[k + n_class * e] = (k > 0 && c.shared_spread)
                                            ? spread_index[n_class * e]
                                            : Take(spread[k][e]);
      }
    }
    rate_index = {Take(std::log(1.5)), Take(std::log(3.0))};
  }

  MixedLayout Layout() const {
    MixedLayout l;
    l.n_row = n;
    l.n_class = n_class;
    l.n_parameter = theta.size();
    l.weights = weights;
    l.n_feature = 2;
    l.features = features;
    l.prior_index = prior_index;
    l.n_item = 2;
    l.responses = responses;
    l.n_answers = n_answers;
    l.answer_index = answer_index;
    l.answer_value = answer_value;
    l.n_value = p;
    l.values = values;
    l.full_covariance = c.full_covariance;
    l.mean_index = mean_index;
    l.spread_index = spread_index;
    l.n_count = 1;
    l.counts = counts;
    l.rate_index = rate_index;
    return l;
  }

  // log of the softmax of (0, etas) at entry `at`.
  static double LogSoftmax(const std::vector<double>& etas, std::size_t at) {
    double sum = 1.0;
    for (double e : etas) sum += std::exp(e);
    return (at == 0 ? 0.0 : etas[at - 1]) - std::log(sum);
  }

  // l_i written out from the model, not from the calculator's pieces.
  std::vector<double> RowLogLikelihood(const std::vector<double>& t) const {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      double term[n_class];
      const double x = features[n + i];
      const double eta = t[prior_index[0]] + t[prior_index[1]] * x;
      term[0] = -std::log1p(std::exp(eta));
      term[1] = eta - std::log1p(std::exp(eta));
      const int a = responses[2 * i];
      const int b = responses[2 * i + 1];
      if (a == 1 || a == 2) {
        term[0] += std::log(0.9) + LogSoftmax({t[answer_index[1]]}, a - 1);
      } else if (a == 3) {
        term[0] += std::log(0.1);
      }
      if (a > 0) {
        term[1] += LogSoftmax({t[answer_index[4]], t[answer_index[5]]}, a - 1);
      }
      term[0] += LogSoftmax({t[answer_index[7]]}, b - 1);
      term[1] += std::log(b == 1 ? 1.0 : 0.0);
      for (std::size_t k = 0; k < n_class; ++k) {
        arma::vec mu(p);
        for (std::size_t j = 0; j < p; ++j) {
          mu[j] = t[mean_index[k + n_class * j]];
        }
        std::vector<arma::uword> seen;
        for (std::size_t j = 0; j < p; ++j) {
          if (!std::isnan(values[i + n * j])) seen.push_back(j);
        }
        arma::mat sigma(p, p, arma::fill::zeros);
        if (c.full_covariance) {
          arma::mat root(p, p, arma::fill::zeros);
          root(0, 0) = std::exp(t[spread_index[k]]);
          root(1, 1) = std::exp(t[spread_index[k + n_class]]);
          root(1, 0) = t[spread_index[k + 2 * n_class]];
          sigma = root * root.t();
        } else {
          for (std::size_t j = 0; j < p; ++j) {
            sigma(j, j) = std::exp(t[spread_index[k + n_class * j]]);
          }
        }
        const arma::uvec o(seen);
        arma::vec r(o.n_elem);
        for (std::size_t e = 0; e < o.n_elem; ++e) {
          r[e] = values[i + n * o[e]] - mu[o[e]];
        }
        const arma::mat s = sigma.submat(o, o);
        term[k] += -0.5 * arma::as_scalar(r.t() * arma::inv(s) * r) -
                   0.5 * std::log(arma::det(s)) -
                   0.5 * o.n_elem * std::log(2 * arma::datum::pi);
        const double y = counts[i];
        if (!std::isnan(y)) {
          const double rate = std::exp(t[rate_index[k]]);
          term[k] += y * std::log(rate) - rate - std::lgamma(y + 1);
        }
      }
      const double top = std::max(term[0], term[1]);
      out[i] =
          top + std::log(std::exp(term[0] - top) + std::exp(term[1] - top));
    }
    return out;
  }
};

class MixedDerivativesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MixedDerivativesTest, ScoresAndInformationMatchDifferences) {
  Fixture f(GetParam());
  const std::size_t q = f.theta.size();
  const std::size_t n = Fixture::n;
  const MixedLayout layout = f.Layout();
  const MixedDerivatives calculator(layout);

  // The calculator's log-likelihood is the model's.
  const arma::vec own = calculator.RowLogLikelihood(f.theta);
  const std::vector<double> plain = f.RowLogLikelihood(f.theta);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(own[i], plain[i], 1e-12) << "row " << i;
  }

  arma::mat scores(n, q);
  arma::mat information(q, q);
  calculator.Calc(f.theta, Span<double>(scores.memptr(), scores.n_elem),
                  Span<double>(information.memptr(), information.n_elem));

  const double h = 1e-5;
  arma::mat score_up(n, q);
  arma::mat score_down(n, q);
  arma::mat unused(q, q);
  for (std::size_t j = 0; j < q; ++j) {
    std::vector<double> up = f.theta;
    std::vector<double> down = f.theta;
    up[j] += h;
    down[j] -= h;
    const std::vector<double> l_up = f.RowLogLikelihood(up);
    const std::vector<double> l_down = f.RowLogLikelihood(down);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(scores(i, j), (l_up[i] - l_down[i]) / (2 * h), 1e-7)
          << "score of row " << i << ", parameter " << j;
    }
    calculator.Calc(up, Span<double>(score_up.memptr(), score_up.n_elem),
                    Span<double>(unused.memptr(), unused.n_elem));
    calculator.Calc(down, Span<double>(score_down.memptr(), score_down.n_elem),
                    Span<double>(unused.memptr(), unused.n_elem));
    const arma::vec w(f.weights);
    const arma::rowvec slope = -w.t() * (score_up - score_down) / (2 * h);
    for (std::size_t l = 0; l < q; ++l) {
      EXPECT_NEAR(information(l, j), slope[l], 1e-6 * (1 + std::abs(slope[l])))
          << "information (" << l << ", " << j << ")";
    }
  }
  EXPECT_TRUE(information.is_symmetric());
  // The scores do not sum to zero away from a maximum: the information is
  // not their weighted outer product taken for the hessian.
  EXPECT_GT(arma::abs(arma::vec(f.weights).t() * scores).max(), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, MixedDerivativesTest,
    ::testing::Values(Case{"VarianceByClass", false, false},
                      Case{"SharedVariance", false, true},
                      Case{"CovarianceByClass", true, false},
                      Case{"SharedCovariance", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A held answer moves nothing, and a row missing an item has no score for
// its parameters from that item: here row 4 (no answer to A) in class 2,
// whose A parameters only A moves.
TEST(MixedDerivatives, HeldAndMissingAnswersAddNoScore) {
  Fixture f(Case{"plain", false, false});
  const std::size_t q = f.theta.size();
  const MixedDerivatives calculator(f.Layout());
  arma::mat scores(Fixture::n, q);
  arma::mat information(q, q);
  calculator.Calc(f.theta, Span<double>(scores.memptr(), scores.n_elem),
                  Span<double>(information.memptr(), information.n_elem));
  EXPECT_EQ(scores(3, f.answer_index[4]), 0.0);
  EXPECT_EQ(scores(3, f.answer_index[5]), 0.0);
  // Rows 2 and 5 answer B = 2, which class 2 cannot give: their class 1
  // posterior is 1, so their score of class 2's A parameters is 0.
  EXPECT_EQ(scores(2, f.answer_index[4]), 0.0);
  EXPECT_EQ(scores(4, f.answer_index[5]), 0.0);
}

}  // namespace
}  // namespace quillon
