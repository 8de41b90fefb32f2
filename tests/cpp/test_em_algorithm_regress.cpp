// The regression fitter: softmax prior, gradient and Hessian against
// numerical derivatives of the log-likelihood, the restart rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "em/em_algorithm_regress.h"
#include "em_test_data.h"

namespace quillon {
namespace {

// Opens the protected steps to the tests.
class RegressProbe : public EmAlgorithmRegress {
 public:
  using EmAlgorithmRegress::EmAlgorithmRegress;

  // Gradient and Hessian at coefficients `beta` and probabilities `probs`.
  void EvaluateAt(const std::vector<double>& beta,
                  const std::vector<double>& probs) {
    std::copy(beta.begin(), beta.end(), regress_coeff.begin());
    std::copy(probs.begin(), probs.end(), estimated_prob.begin());
    InitPrior();
    EStep();
    CalcGrad();
    CalcHess();
  }
  const arma::Col<double>& get_gradient() const { return gradient; }
  const arma::Mat<double>& get_hessian() const { return hessian; }
  bool Invalid(double ln_l_now, double difference) {
    ln_l = ln_l_now;
    return IsInvalidLikelihood(difference);
  }
  // Every log-likelihood of the last attempt, in order.
  std::vector<double> trace;

 protected:
  bool IsInvalidLikelihood(double ln_l_difference) const override {
    const_cast<RegressProbe*>(this)->trace.push_back(ln_l);
    return EmAlgorithmRegress::IsInvalidLikelihood(ln_l_difference);
  }
  void Reset() override {
    trace.clear();
    EmAlgorithmRegress::Reset();
  }
};

class RegressTest : public ::testing::Test {
 protected:
  void Make(std::size_t n_cluster, std::size_t n_data = 200) {
    this->n_cluster = n_cluster;
    set = test::MakeRegressData(n_data, 6, 21);
    initial = test::MakeInitialProb(set.data, n_cluster, 1, 4);
    posterior.assign(n_data * n_cluster, 0.0);
    prior.assign(n_data * n_cluster, 0.0);
    probs.assign(initial.size(), 0.0);
    coeff.assign(2 * (n_cluster - 1), 0.0);
  }
  RegressProbe MakeProbe(std::uint32_t max_iter = 1000,
                         double tolerance = 1e-10) {
    return RegressProbe(set.features, set.data.responses, initial,
                        set.data.n_data, 2, set.data.n_outcomes(), n_cluster,
                        max_iter, tolerance, posterior, prior, probs, coeff);
  }

  // The softmax prior of the test's own making.
  std::vector<double> SoftmaxPrior(const std::vector<double>& beta) const {
    const std::size_t n = set.data.n_data;
    std::vector<double> out(n * n_cluster);
    for (std::size_t i = 0; i < n; ++i) {
      double total = 1.0;
      out[i] = 1.0;
      for (std::size_t k = 1; k < n_cluster; ++k) {
        const double eta = beta[(k - 1) * 2] +
                           beta[(k - 1) * 2 + 1] * set.features[n + i];
        out[k * n + i] = std::exp(eta);
        total += out[k * n + i];
      }
      for (std::size_t k = 0; k < n_cluster; ++k) {
        out[k * n + i] /= total;
      }
    }
    return out;
  }
  double LogLikelihoodAt(const std::vector<double>& beta) const {
    return test::LogLikelihood(set.data, initial, SoftmaxPrior(beta),
                               n_cluster);
  }

  std::size_t n_cluster = 0;
  test::RegressData set;
  std::vector<double> initial, posterior, prior, probs, coeff;
};

TEST_F(RegressTest, OneClassIsRefusedAtConstruction) {
  Make(2);
  EXPECT_THROW(RegressProbe(set.features, set.data.responses, initial,
                            set.data.n_data, 2, set.data.n_outcomes(), 1, 10,
                            1e-8, posterior, prior, probs, Span<double>()),
               std::invalid_argument);
}

TEST_F(RegressTest, GradientAndHessianAreTheLogLikelihoodsDerivatives) {
  Make(3);
  const std::vector<double> beta = {0.3, -0.4, -0.2, 0.7};
  RegressProbe probe = MakeProbe();
  probe.EvaluateAt(beta, initial);
  const std::size_t n_coeff = beta.size();
  ASSERT_EQ(probe.get_gradient().n_elem, n_coeff);

  // Central differences of the log-likelihood, computed independently.
  const double h = 1e-4;
  auto gradient_at = [&](std::vector<double> b) {
    std::vector<double> g(n_coeff);
    for (std::size_t e = 0; e < n_coeff; ++e) {
      std::vector<double> up = b, down = b;
      up[e] += h;
      down[e] -= h;
      g[e] = (LogLikelihoodAt(up) - LogLikelihoodAt(down)) / (2 * h);
    }
    return g;
  };
  const std::vector<double> gradient = gradient_at(beta);
  for (std::size_t e = 0; e < n_coeff; ++e) {
    EXPECT_NEAR(probe.get_gradient()[e], gradient[e], 1e-5) << e;
  }
  for (std::size_t e = 0; e < n_coeff; ++e) {
    std::vector<double> up = beta, down = beta;
    up[e] += h;
    down[e] -= h;
    const std::vector<double> g_up = gradient_at(up), g_down = gradient_at(down);
    for (std::size_t f = 0; f < n_coeff; ++f) {
      const double numeric = (g_up[f] - g_down[f]) / (2 * h);
      EXPECT_NEAR(probe.get_hessian()(f, e), numeric,
                  1e-3 * (1.0 + std::abs(numeric)))
          << f << " " << e;
      EXPECT_EQ(probe.get_hessian()(f, e), probe.get_hessian()(e, f));
    }
  }
}

TEST_F(RegressTest, AFallBeyondOneInTenMillionRestarts) {
  Make(2);
  RegressProbe probe = MakeProbe();
  EXPECT_TRUE(probe.Invalid(-10.0, -2e-7));
  EXPECT_FALSE(probe.Invalid(-10.0, -5e-8));
  EXPECT_FALSE(probe.Invalid(-10.0, -1e-7));
  EXPECT_TRUE(probe.Invalid(std::numeric_limits<double>::quiet_NaN(), 1.0));
}

TEST_F(RegressTest, MaxIterZeroKeepsTheUniformPrior) {
  Make(3);
  RegressProbe probe = MakeProbe(0);
  probe.Fit();
  for (double value : prior) {
    EXPECT_DOUBLE_EQ(value, 1.0 / 3.0);
  }
  for (double value : coeff) {
    EXPECT_EQ(value, 0.0);
  }
}

TEST_F(RegressTest, ConvergedFitNeverFallsAndSitsAtAZeroGradient) {
  for (std::size_t n_cluster : {2, 3}) {
    Make(n_cluster, 400);
    RegressProbe probe = MakeProbe();
    probe.set_seed(17);
    probe.Fit();
    ASSERT_TRUE(std::isfinite(probe.get_ln_l()));
    ASSERT_LT(probe.get_n_iter(), 1000u);
    ASSERT_EQ(probe.trace.size(), probe.get_n_iter() + 1u);
    for (std::size_t t = 1; t < probe.trace.size(); ++t) {
      EXPECT_GE(probe.trace[t] - probe.trace[t - 1], -1e-7) << t;
    }
    // The prior returned is the softmax of the returned coefficients, and
    // the log-likelihood is that of the returned model.
    const std::vector<double> softmax = SoftmaxPrior(coeff);
    for (std::size_t e = 0; e < prior.size(); ++e) {
      EXPECT_NEAR(prior[e], softmax[e], 1e-12);
    }
    EXPECT_NEAR(probe.get_ln_l(),
                test::LogLikelihood(set.data, probs, prior, n_cluster), 1e-8);
    // At the maximum the score sum_i (post - prior) x_i vanishes.
    const std::size_t n = set.data.n_data;
    for (std::size_t k = 1; k < n_cluster; ++k) {
      for (std::size_t p = 0; p < 2; ++p) {
        double score = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          score += (posterior[k * n + i] - prior[k * n + i]) *
                   set.features[p * n + i];
        }
        EXPECT_NEAR(score, 0.0, 1e-3) << k << " " << p;
      }
    }
  }
}

}  // namespace
}  // namespace quillon
