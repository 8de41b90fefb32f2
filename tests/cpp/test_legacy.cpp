// The legacy routines and their own layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "legacy/legacy.h"

namespace {

// Two categories with 2 and 3 outcomes, two classes, legacy layout:
// category 0 block = class 0 (2 values), class 1 (2 values); then category 1.
std::vector<double> LegacyProbs() {
  return {0.1, 0.9, 0.6, 0.4, 0.2, 0.3, 0.5, 0.7, 0.2, 0.1};
}

TEST(Ylik, ReadsTheLegacyLayout) {
  std::vector<double> probs = LegacyProbs();
  // Mark the two entries that class 1 must use for responses (2, 1).
  probs[3] = 0.25;
  probs[7] = 0.5;
  std::vector<int> responses = {2, 1};
  std::vector<int> n_outcomes = {2, 3};
  int n_data = 1, n_category = 2, n_cluster = 2;
  std::vector<double> lik(2);
  ylik(probs.data(), responses.data(), &n_data, &n_category, n_outcomes.data(),
       &n_cluster, lik.data());
  EXPECT_DOUBLE_EQ(lik[1], 0.25 * 0.5);
  EXPECT_DOUBLE_EQ(lik[0], 0.9 * 0.2);
}

TEST(Postclass, MissingEverywhereGivesTheNormalisedPrior) {
  std::vector<double> probs = LegacyProbs();
  std::vector<int> responses = {0, -1, 1, 3};
  std::vector<int> n_outcomes = {2, 3};
  std::vector<double> prior = {1.0, 3.0, 0.5, 0.5};
  int n_data = 2, n_category = 2, n_cluster = 2;
  std::vector<double> posterior(4);
  postclass(prior.data(), probs.data(), responses.data(), &n_category, &n_data,
            n_outcomes.data(), &n_cluster, posterior.data());
  EXPECT_DOUBLE_EQ(posterior[0], 0.25);
  EXPECT_DOUBLE_EQ(posterior[1], 0.75);
  const double l0 = 0.1 * 0.5, l1 = 0.6 * 0.1;
  EXPECT_DOUBLE_EQ(posterior[2], l0 / (l0 + l1));
}

TEST(Probhat, EstimatesSharesThatYlikReadsBack) {
  std::vector<int> responses = {1, 3, 2, 0, 2, 1};
  std::vector<double> posterior = {1.0, 0.0, 0.5, 0.5, 0.0, 1.0};
  std::vector<int> n_outcomes = {2, 3};
  int n_data = 3, n_category = 2, n_cluster = 2;
  std::vector<double> probs(10, -1.0);
  probhat(responses.data(), posterior.data(), &n_category, &n_data,
          n_outcomes.data(), &n_cluster, probs.data());
  // Class 0: category 0 answered by obs 0 (w 1, y 1) and obs 1 (w .5, y 2).
  EXPECT_DOUBLE_EQ(probs[0], 1.0 / 1.5);
  EXPECT_DOUBLE_EQ(probs[1], 0.5 / 1.5);
  // Class 1, category 0: obs 1 (w .5, y 2) and obs 2 (w 1, y 2).
  EXPECT_DOUBLE_EQ(probs[2], 0.0);
  EXPECT_DOUBLE_EQ(probs[3], 1.0);
  // Category 1 of class 1: obs 0 (w 0, y 3), obs 2 (w 1, y 1); obs 1 missing.
  EXPECT_DOUBLE_EQ(probs[4 + 3], 1.0);
  EXPECT_DOUBLE_EQ(probs[4 + 5], 0.0);
  // Class 0, category 1: only obs 0 answered (y 3).
  EXPECT_DOUBLE_EQ(probs[4 + 2], 1.0);

  std::vector<int> one = {2, 1};
  int n_one = 1;
  std::vector<double> lik(2);
  ylik(probs.data(), one.data(), &n_one, &n_category, n_outcomes.data(),
       &n_cluster, lik.data());
  EXPECT_DOUBLE_EQ(lik[0], probs[1] * probs[4]);
  EXPECT_DOUBLE_EQ(lik[1], probs[3] * probs[7]);
}

TEST(Probhat, NoObservationsGiveNaN) {
  std::vector<int> n_outcomes = {2};
  int n_data = 0, n_category = 1, n_cluster = 1;
  std::vector<double> probs(2, 0.0);
  probhat(nullptr, nullptr, &n_category, &n_data, n_outcomes.data(),
          &n_cluster, probs.data());
  EXPECT_TRUE(std::isnan(probs[0]));
  EXPECT_TRUE(std::isnan(probs[1]));
}

struct D2Case {
  std::vector<double> posterior, prior, features;
  int n_data, n_cluster, n_feature;
};

// A direct transcription of the formulas: gradient sum (theta - pi) x and
// the negative Hessian of the multinomial logit, all P x P entries.
void Reference(const D2Case& c, std::vector<double>& grad,
               std::vector<double>& hess) {
  const int P = c.n_feature * (c.n_cluster - 1);
  grad.assign(P, 0.0);
  hess.assign(P * P, 0.0);
  for (int i = 0; i < c.n_data; ++i) {
    for (int k = 1; k < c.n_cluster; ++k) {
      for (int f = 0; f < c.n_feature; ++f) {
        const double th = c.posterior[i * c.n_cluster + k];
        const double pk = c.prior[i * c.n_cluster + k];
        const double xf = c.features[i * c.n_feature + f];
        grad[(k - 1) * c.n_feature + f] += (th - pk) * xf;
        for (int l = 1; l < c.n_cluster; ++l) {
          for (int g = 0; g < c.n_feature; ++g) {
            const double tl = c.posterior[i * c.n_cluster + l];
            const double pl = c.prior[i * c.n_cluster + l];
            const double xg = c.features[i * c.n_feature + g];
            const double d = (k == l) ? 1.0 : 0.0;
            hess[((k - 1) * c.n_feature + f) * P + (l - 1) * c.n_feature + g] +=
                (pk * (d - pl) - th * (d - tl)) * xf * xg;
          }
        }
      }
    }
  }
}

TEST(D2lldbeta2, MatchesTheFormulasAndAddsOnRepeat) {
  const D2Case c{{0.2, 0.5, 0.3, 0.6, 0.1, 0.3},
                 {0.3, 0.3, 0.4, 0.5, 0.2, 0.3},
                 {1.0, 0.5, 1.0, -2.0},
                 2,
                 3,
                 2};
  std::vector<double> want_grad, want_hess;
  Reference(c, want_grad, want_hess);
  std::vector<double> posterior = c.posterior, prior = c.prior,
                      features = c.features;
  int n_data = c.n_data, n_cluster = c.n_cluster, n_feature = c.n_feature;
  std::vector<double> grad(4, 0.0), hess(16, 0.0);
  d2lldbeta2(posterior.data(), prior.data(), features.data(), &n_data,
             &n_cluster, &n_feature, grad.data(), hess.data());
  for (int a = 0; a < 4; ++a) {
    EXPECT_NEAR(grad[a], want_grad[a], 1e-14);
    for (int b = 0; b < 4; ++b) {
      EXPECT_NEAR(hess[a * 4 + b], want_hess[a * 4 + b], 1e-14) << a << b;
      EXPECT_EQ(hess[a * 4 + b], hess[b * 4 + a]);
    }
  }
  d2lldbeta2(posterior.data(), prior.data(), features.data(), &n_data,
             &n_cluster, &n_feature, grad.data(), hess.data());
  EXPECT_NEAR(grad[1], 2 * want_grad[1], 1e-14);
  EXPECT_NEAR(hess[6], 2 * want_hess[6], 1e-14);
}

TEST(D2lldbeta2, EqualPosteriorAndPriorGiveZeros) {
  std::vector<double> prob = {0.2, 0.5, 0.3};
  std::vector<double> features = {1.0, 4.0};
  int n_data = 1, n_cluster = 3, n_feature = 2;
  std::vector<double> grad(4, 0.0), hess(16, 0.0);
  d2lldbeta2(prob.data(), prob.data(), features.data(), &n_data, &n_cluster,
             &n_feature, grad.data(), hess.data());
  for (double g : grad) EXPECT_EQ(g, 0.0);
  for (double h : hess) EXPECT_EQ(h, 0.0);
}

TEST(D2lldbeta2, OneClassWritesNothing) {
  std::vector<double> prob = {1.0};
  std::vector<double> features = {1.0};
  int n_data = 1, n_cluster = 1, n_feature = 1;
  double grad = -1.0, hess = -1.0;
  d2lldbeta2(prob.data(), prob.data(), features.data(), &n_data, &n_cluster,
             &n_feature, &grad, &hess);
  EXPECT_EQ(grad, -1.0);
  EXPECT_EQ(hess, -1.0);
}

}  // namespace
