// The multinomial logit's prior, scores and information: the information
// against a central difference of the summed scores and against a hand
// computation, the scalar and column forms against one another, and the
// order in which each form rounds.
#include <gtest/gtest.h>

#include <cmath>

#include "model/multinomial_logit.h"

namespace quillon {
namespace {

// Four people, an intercept and one covariate, three classes; the
// responses have totals 1, 2, 0.5 and 1, with a negative entry as BCH
// weights have.
struct SmallCase {
  arma::Mat<double> features = {{1.0, -1.2}, {1.0, 0.3}, {1.0, 1.7},
                                {1.0, 0.0}};
  arma::Mat<double> response = {{0.2, 0.5, 0.3},
                                {1.0, 0.6, 0.4},
                                {0.1, 0.1, 0.3},
                                {-0.2, 0.7, 0.5}};
  arma::Mat<double> coef = {{0.4, -0.3}, {0.8, -1.1}};
};

arma::Col<double> SummedScore(const SmallCase& c, const arma::Mat<double>& coef) {
  return arma::sum(LogitScores(c.features, c.response,
                               LogitPrior(c.features, coef)),
                   0)
      .t();
}

TEST(MultinomialLogitTest, InformationIsTheNegatedDerivativeOfTheScore) {
  const SmallCase c;
  const arma::Mat<double> information = LogitInformation(
      c.features, arma::sum(c.response, 1), LogitPrior(c.features, c.coef));
  ASSERT_EQ(information.n_rows, 4u);
  ASSERT_EQ(information.n_cols, 4u);
  const double h = 1e-6;
  for (std::size_t k = 1; k <= 2; ++k) {
    for (std::size_t j = 0; j < 2; ++j) {
      arma::Mat<double> up = c.coef;
      arma::Mat<double> down = c.coef;
      up(j, k - 1) += h;
      down(j, k - 1) -= h;
      const arma::Col<double> derivative =
          (SummedScore(c, up) - SummedScore(c, down)) / (2.0 * h);
      const std::size_t column = LogitIndex(k, j, 2);
      for (std::size_t row = 0; row < 4; ++row) {
        EXPECT_NEAR(information(row, column), -derivative[row], 1e-7)
            << "row " << row << ", column " << column;
      }
    }
  }
}

TEST(MultinomialLogitTest, OnePersonTwoClassesByHand) {
  // x = (1, 2), coefficients (0.3, -0.1): x' b = 0.1, p_1 = e^0.1 /
  // (1 + e^0.1); the information is c p_1 (1 - p_1) x x', the score
  // x (r_1 - c p_1).
  const arma::Mat<double> features = {{1.0, 2.0}};
  const arma::Mat<double> coef = arma::Col<double>{0.3, -0.1};
  const arma::Mat<double> response = {{0.5, 1.5}};
  const double p = std::exp(0.1) / (1.0 + std::exp(0.1));
  const double c = 2.0;
  const arma::Mat<double> prior = LogitPrior(features, coef);
  EXPECT_NEAR(prior(0, 0), 1.0 - p, 1e-15);
  EXPECT_NEAR(prior(0, 1), p, 1e-15);
  const arma::Mat<double> expected_information = {
      {c * p * (1 - p), 2 * c * p * (1 - p)},
      {2 * c * p * (1 - p), 4 * c * p * (1 - p)}};
  EXPECT_TRUE(arma::approx_equal(
      LogitInformation(features, arma::Col<double>{c}, prior),
      expected_information, "absdiff", 1e-14));
  const arma::Mat<double> expected_score = {{1.5 - c * p, 2 * (1.5 - c * p)}};
  EXPECT_TRUE(arma::approx_equal(LogitScores(features, response, prior),
                                 expected_score, "absdiff", 1e-14));
}

TEST(MultinomialLogitTest, PiecesByHand) {
  struct Case {
    bool same;
    double c, p_k, p_l;
    double residual, curvature, weighted;
  };
  const Case cases[] = {
      {true, 2.0, 0.25, 0.25, 0.75, 0.1875, 0.375},
      {false, 2.0, 0.25, 0.5, -0.5, -0.125, -0.25},
      {false, 0.5, 0.0, 0.5, -0.5, 0.0, 0.0},
      {true, 3.0, 1.0, 1.0, 0.0, 0.0, 0.0},
  };
  for (const Case& x : cases) {
    EXPECT_DOUBLE_EQ(LogitResidual(x.same, x.p_l), x.residual);
    EXPECT_DOUBLE_EQ(LogitCurvature(x.p_k, x.p_l, x.same), x.curvature);
    EXPECT_DOUBLE_EQ(ExpandedLogitCurvature(x.p_k, x.p_l, x.same),
                     x.curvature);
    EXPECT_DOUBLE_EQ(WeightedLogitCurvature(x.c, x.p_k, x.p_l, x.same),
                     x.weighted);
  }
  EXPECT_EQ(LogitIndex(1, 0, 3), 0u);
  EXPECT_EQ(LogitIndex(2, 1, 3), 4u);
  EXPECT_DOUBLE_EQ(LogitScoreWeight(0.25, 2.0, 0.5), -0.75);
}

// Each caller's results were computed with one order of the products; a
// change of order moves their last bits. c = 1.3, p = 0.3 and c = 0.7,
// p = 0.61 are cases where the orders round apart.
TEST(MultinomialLogitTest, EachFormKeepsItsOrderOfRounding) {
  struct Case {
    double c, p;
  };
  for (const Case& x : {Case{1.3, 0.3}, Case{0.7, 0.61}}) {
    const double factored = (x.c * x.p) * (1.0 - x.p);
    const double expanded = x.c * x.p - (x.c * x.p) * x.p;
    const double inner = x.c * (x.p * (1.0 - x.p));
    ASSERT_TRUE(factored != expanded || factored != inner);
    EXPECT_EQ(WeightedLogitCurvature(x.c, x.p, x.p, true), factored);
    EXPECT_EQ(LogitCurvature(x.p, x.p, true), x.p * (1.0 - x.p));
    EXPECT_EQ(ExpandedLogitCurvature(x.p, x.p, true), x.p - x.p * x.p);
    EXPECT_EQ(ExpandedLogitCurvature(x.p, x.c, false), 0.0 - x.p * x.c);
    // One person with x = 1 and two classes whose class-1 prior is p.
    const arma::Mat<double> prior = {{1.0 - x.p, x.p}};
    EXPECT_EQ(LogitInformation(arma::Mat<double>(1, 1, arma::fill::ones),
                               arma::Col<double>{x.c}, prior)(0, 0),
              expanded);
  }
}

// The expanded curvature is also the prior's derivative: d P(l | x) /
// d(x' b_k) against a central difference of the softmax of three linear
// predictors (class 0's fixed at 0).
TEST(MultinomialLogitTest, ExpandedCurvatureIsThePriorsDerivative) {
  const double eta[3] = {0.0, 0.7, -0.4};
  auto softmax = [](const double* e, std::size_t l) {
    return std::exp(e[l]) / (std::exp(e[0]) + std::exp(e[1]) + std::exp(e[2]));
  };
  const double h = 1e-6;
  for (std::size_t k = 1; k < 3; ++k) {
    for (std::size_t l = 0; l < 3; ++l) {
      double up[3] = {eta[0], eta[1], eta[2]};
      double down[3] = {eta[0], eta[1], eta[2]};
      up[k] += h;
      down[k] -= h;
      const double derivative =
          (softmax(up, l) - softmax(down, l)) / (2.0 * h);
      EXPECT_NEAR(ExpandedLogitCurvature(softmax(eta, k), softmax(eta, l),
                                         k == l),
                  derivative, 1e-9)
          << "k " << k << ", l " << l;
    }
  }
}

TEST(MultinomialLogitTest, ColumnFormsAreTheScalarFormsElementwise) {
  const arma::Col<double> c = {1.3, 0.7, 2.0, 0.1};
  const arma::Col<double> p_k = {0.3, 0.61, 0.0, 0.123};
  const arma::Col<double> p_l = {0.3, 0.2, 0.5, 0.61};
  for (bool same : {true, false}) {
    const arma::Col<double> residual = LogitResidual(same, p_l);
    const arma::Col<double> curvature = LogitCurvature(p_k, p_l, same);
    const arma::Col<double> weighted =
        WeightedLogitCurvature(c, p_k, p_l, same);
    // The same from views of a matrix's columns, as the fitters pass them.
    const arma::Mat<double> columns = arma::join_rows(c, p_k, p_l);
    EXPECT_TRUE(arma::approx_equal(
        WeightedLogitCurvature(columns.col(0), columns.col(1), columns.col(2),
                               same),
        weighted, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(
        LogitCurvature(columns.col(1), columns.col(2), same), curvature,
        "absdiff", 0.0));
    for (arma::uword i = 0; i < c.n_elem; ++i) {
      EXPECT_EQ(residual[i], LogitResidual(same, p_l[i]));
      EXPECT_EQ(curvature[i], LogitCurvature(p_k[i], p_l[i], same));
      EXPECT_EQ(weighted[i], WeightedLogitCurvature(c[i], p_k[i], p_l[i], same));
    }
  }
}

TEST(MultinomialLogitTest, PriorFromPredictorMatchesTheLogSumExpForm) {
  const SmallCase c;
  const arma::Mat<double> eta = c.features * c.coef;
  arma::Mat<double> prior(4, 3);
  arma::Col<double> row_sum(4);
  LogitPriorFromPredictor(eta, prior, row_sum);
  EXPECT_TRUE(arma::approx_equal(prior, LogitPrior(c.features, c.coef),
                                 "absdiff", 1e-15));
  EXPECT_NEAR(row_sum[3], 1.0 + std::exp(0.4) + std::exp(-0.3), 1e-14);
  // A predictor past exp's range: the plain form gives NaN for the fitter
  // to see, the log-sum-exp form a probability of 1.
  const arma::Mat<double> big = {{800.0, 0.0}};
  arma::Mat<double> one(1, 3);
  arma::Col<double> one_sum(1);
  LogitPriorFromPredictor(big, one, one_sum);
  EXPECT_TRUE(std::isnan(one(0, 1)));
  const arma::Mat<double> stable =
      LogitPrior(arma::Mat<double>(1, 1, arma::fill::ones), arma::Mat<double>{{800.0, 0.0}});
  EXPECT_DOUBLE_EQ(stable(0, 1), 1.0);
  EXPECT_EQ(stable(0, 0), 0.0);
}

}  // namespace
}  // namespace quillon
