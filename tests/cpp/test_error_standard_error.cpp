// Score and Jacobian of the standard error calculators, worked by hand on a
// small model, and the choice of calculator.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "error/init_standard_error.h"
#include "error/regularised_error.h"
#include "error/standard_error.h"
#include "error/standard_error_regress.h"
#include "error_fixture.h"

namespace quillon {
namespace {

// Basic hands the fixture's own vectors to the plain calculator. The tests read its results back
// from m.prior_error and m.probs_error after Calc, so the outputs land in the fixture itself.
std::unique_ptr<StandardError> Basic(SmallModel& m) {
  return std::make_unique<StandardError>(
      m.responses, m.probs, m.prior, m.posterior, m.n_data, m.n_outcomes(),
      m.n_cluster, m.prior_error, m.probs_error);
}

// The coefficient output is resized to (n_feature × (n_cluster − 1))² entries, so two classes and
// two features give 4. The -1 fill makes any entry that Calc leaves unwritten stand out.
std::unique_ptr<StandardError> Regress(SmallModel& m, std::size_t n_feature) {
  m.regress_coeff_error.assign(
      n_feature * n_feature * (m.n_cluster - 1) * (m.n_cluster - 1), -1.0);
  return std::make_unique<StandardErrorRegress>(
      m.features, m.responses, m.probs, m.prior, m.posterior, m.n_data,
      n_feature, m.n_outcomes(), m.n_cluster, m.prior_error, m.probs_error,
      m.regress_coeff_error);
}

// Shapes are asserted first so the loops never index past either matrix. Each element then gets an
// absolute tolerance of 1e-15, and the message names its row and column.
void ExpectMatrixNear(const arma::Mat<double>& actual,
                      const arma::Mat<double>& expected) {
  ASSERT_EQ(actual.n_rows, expected.n_rows);
  ASSERT_EQ(actual.n_cols, expected.n_cols);
  for (arma::uword r = 0; r < actual.n_rows; ++r) {
    for (arma::uword c = 0; c < actual.n_cols; ++c) {
      EXPECT_NEAR(actual(r, c), expected(r, c), 1e-15) << r << ", " << c;
    }
  }
}

TEST(StandardErrorShape, TwoClassesTwoAndThreeOutcomesThreeObservations) {
  SmallModel m;
  auto calculator = Basic(m);
  // There are 7 parameters: one prior log-ratio for class 1, plus (2 − 1) + (3 − 1) = 3 outcome
  // log-ratios per class, so 1 + 2 × 3. The Jacobian spans 2 priors plus 2 × (2 + 3) = 10
  // probabilities, which makes 12 columns.
  EXPECT_EQ(calculator->get_n_parameter(), 7u);
  EXPECT_EQ(calculator->get_jacobian_width(), 12u);
}

TEST(StandardErrorScore, MatchesHandValues) {
  SmallModel m;
  // The matrix is filled with 99 so that a cell the calculator skips fails the comparison instead
  // of matching by chance.
  arma::Mat<double> score(3, 7, arma::fill::value(99.0));
  Basic(m)->CalcScore(score);
  // Column 0: posterior - prior of class 1. Then per class and category the
  // outcomes from 1: ([y - 1 = m] - p) x posterior, 0 for a missing answer;
  // an answer of 1 (the reference) gives -p x posterior.
  const arma::Mat<double> expected = {
      {-0.5, -0.63, -0.45, 0.63, -0.04, -0.01, 0.02},
      {0.2, 0.06, -0.1, -0.06, 0.48, -0.08, -0.64},
      {-0.1, 0.0, 0.25, -0.15, 0.0, 0.45, -0.4}};
  ExpectMatrixNear(score, expected);
  // Observation 2's missing first answer zeroes category 0 in both classes,
  // exactly.
  EXPECT_EQ(score(2, 1), 0.0);
  EXPECT_EQ(score(2, 4), 0.0);
}

TEST(StandardErrorJacobian, IsBlockDiagonalSoftmaxDerivatives) {
  SmallModel m;
  arma::Mat<double> jacobian(7, 12, arma::fill::zeros);
  Basic(m)->CalcJacobian(jacobian);
  arma::Mat<double> expected(7, 12, arma::fill::zeros);
  // Priors (0.4, 0.6).
  expected(0, 0) = -0.24;
  expected(0, 1) = 0.24;
  // Class 0: (0.3, 0.7) and (0.2, 0.5, 0.3).
  expected(1, 2) = -0.21;
  expected(1, 3) = 0.21;
  // Outcome 1 of (0.2, 0.5, 0.3) gives 0.5 × (0 − 0.2) = −0.10, 0.5 × (1 − 0.5) = 0.25 and 0.5 ×
  // (0 − 0.3) = −0.15. The second row uses outcome 2's 0.3 in the same way: −0.06, −0.15 and 0.21.
  expected.submat(2, 4, 3, 6) =
      arma::Mat<double>{{-0.10, 0.25, -0.15}, {-0.06, -0.15, 0.21}};
  // Class 1: (0.6, 0.4) and (0.1, 0.1, 0.8).
  expected(4, 7) = -0.24;
  expected(4, 8) = 0.24;
  expected.submat(5, 9, 6, 11) =
      arma::Mat<double>{{-0.01, 0.09, -0.08}, {-0.08, -0.08, 0.16}};
  ExpectMatrixNear(jacobian, expected);
  // Off the blocks nothing is written at all.
  for (arma::uword e = 0; e < jacobian.n_elem; ++e) {
    // Where zero is expected the comparison is exact, since the 1e-15 tolerance would let tiny
    // stray writes pass.
    if (expected(e) == 0.0) {
      EXPECT_EQ(jacobian(e), 0.0) << e;
    }
  }
}

TEST(StandardErrorJacobian, PriorBlockReadsOnlyTheFirstPriorRow) {
  SmallModel m;
  arma::Mat<double> score(3, 7), jacobian(7, 12, arma::fill::zeros);
  Basic(m)->CalcJacobian(jacobian);
  // These six values are column-major over 3 observations × 2 classes. Observation 0 keeps (0.4,
  // 0.6) while the others change, so an unchanged Jacobian shows it reads only row 0. The score,
  // in contrast, uses each observation's own prior: 0.8 − 0.9 for observation 1.
  m.prior = {0.4, 0.1, 0.9, 0.6, 0.9, 0.1};
  arma::Mat<double> other_score(3, 7), other_jacobian(7, 12, arma::fill::zeros);
  auto calculator = Basic(m);
  calculator->CalcScore(other_score);
  calculator->CalcJacobian(other_jacobian);
  EXPECT_TRUE(arma::approx_equal(jacobian, other_jacobian, "absdiff", 0.0));
  EXPECT_DOUBLE_EQ(other_score(1, 0), 0.8 - 0.9);
}

TEST(StandardErrorJacobian, BlockOfFewerThanTwoProbabilitiesWritesNothing) {
  SmallModel m;
  // The block is filled with 7 so that any write shows. A single probability has no log-ratio to
  // differentiate and an empty span has nothing at all, so both calls must leave the whole block
  // alone.
  arma::Mat<double> block(2, 2, arma::fill::value(7.0));
  const std::vector<double> one = {1.0};
  Basic(m)->CalcJacobianBlock(one, block.submat(0, 0, 0, 0));
  Basic(m)->CalcJacobianBlock(Span<const double>(), block.submat(0, 0, 1, 1));
  EXPECT_TRUE(arma::all(arma::vectorise(block) == 7.0));
}

TEST(StandardErrorCalc, GivesTheDeltaMethodErrorsOfTheHandCheckedMatrices) {
  SmallModel m;
  arma::Mat<double> score(3, 7), jacobian(7, 12, arma::fill::zeros);
  auto calculator = Basic(m);
  calculator->CalcScore(score);
  calculator->CalcJacobian(jacobian);
  calculator->Calc();
  // This is the delta method: the square roots of the diagonal of Jᵀ (SᵀS)⁺ J, with the
  // pseudo-inverse of the score outer product used as the parameter covariance. The check allows a
  // relative error of 1e-9.
  const arma::Col<double> expected = arma::sqrt(
      arma::diagvec(jacobian.t() * arma::pinv(score.t() * score) * jacobian));
  for (std::size_t c = 0; c < 12; ++c) {
    // Columns 0 and 1 hold the two prior errors, and columns 2 to 11 map onto probs_error entries
    // 0 to 9.
    const double actual = c < 2 ? m.prior_error[c] : m.probs_error[c - 2];
    EXPECT_NEAR(actual, expected(c), 1e-9 * expected(c)) << c;
  }
}

// Models the log-ratio parameters cannot describe stop before the solver,
// and the outputs keep what they held.
struct Unidentified {
  const char* name;
  std::size_t n_cluster;
  // These are the outcomes per category; a count of 1 gives that category no outcome log-ratio.
  std::vector<std::size_t> counts;
};

TEST(StandardErrorCalc,
     StopsBeforeSolvingWhenAClassOrOutcomeParameterIsMissing) {
  // One class leaves no prior log-ratio, and a one-outcome category leaves its probability without
  // a parameter. The last case keeps the prior parameter but has no outcome parameter at all.
  const std::vector<Unidentified> cases = {
      {"one class", 1, {2, 3}},
      {"a one-outcome category", 2, {1, 3}},
      {"every category with one outcome", 2, {1, 1}},
  };
  for (const Unidentified& c : cases) {
    SmallModel m;
    m.n_cluster = c.n_cluster;
    m.counts = c.counts;
    // The six responses cover 3 observations × 2 categories. An answer of 1 is valid even in a
    // one-outcome category, and 0 marks the one missing answer.
    m.responses = {1, 1, 0, 1, 1, 1};
    std::size_t sum = 0;
    for (std::size_t count : c.counts) sum += count;
    m.probs.assign(sum * c.n_cluster, 0.5);
    // The -1 sentinels let the checks below prove that Calc threw before writing any output.
    m.prior_error.assign(c.n_cluster, -1.0);
    m.probs_error.assign(sum * c.n_cluster, -1.0);
    EXPECT_THROW(Basic(m)->Calc(), std::logic_error) << c.name;
    EXPECT_EQ(m.prior_error, std::vector<double>(c.n_cluster, -1.0)) << c.name;
    EXPECT_EQ(m.probs_error, std::vector<double>(sum * c.n_cluster, -1.0))
        << c.name;
  }
}

TEST(StandardErrorRegressScore,
     InterceptOnlyWithEqualPriorRowsMatchesTheBasicModel) {
  SmallModel m;
  arma::Mat<double> basic_score(3, 7), basic_jacobian(7, 12, arma::fill::zeros);
  Basic(m)->CalcScore(basic_score);
  Basic(m)->CalcJacobian(basic_jacobian);
  arma::Mat<double> score(3, 7), jacobian(7, 12, arma::fill::zeros);
  // With one feature, the regression calculator must reproduce the basic score exactly (tolerance
  // 0) and its Jacobian to within 1e-15.
  auto calculator = Regress(m, 1);
  calculator->CalcScore(score);
  calculator->CalcJacobian(jacobian);
  EXPECT_TRUE(arma::approx_equal(score, basic_score, "absdiff", 0.0));
  ExpectMatrixNear(jacobian, basic_jacobian);
}

TEST(StandardErrorRegressScore, ZeroFeatureColumnHasZeroScoreAndJacobian) {
  SmallModel m;
  // The features are column-major 3 × 2: a column of ones and a second feature of zeros. The zero
  // feature's class-1 coefficient (parameter 1) therefore gets zero score and zero Jacobian. The 8
  // parameters are 2 coefficients plus 6 outcome log-ratios.
  m.features = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0};
  // The matrix is filled with 9 so that an unwritten score column would not read as zero.
  arma::Mat<double> score(3, 8, arma::fill::value(9.0));
  arma::Mat<double> jacobian(8, 12, arma::fill::zeros);
  auto calculator = Regress(m, 2);
  ASSERT_EQ(calculator->get_n_parameter(), 8u);
  calculator->CalcScore(score);
  calculator->CalcJacobian(jacobian);
  EXPECT_TRUE(arma::all(score.col(1) == 0.0));
  EXPECT_TRUE(arma::all(jacobian.row(1) == 0.0));
  EXPECT_NEAR(score(0, 0), -0.5, 1e-15);
}

TEST(StandardErrorRegressJacobian,
     IsTheMeanDerivativeOfEveryObservationsPrior) {
  // Three classes, two features; each observation its own prior row.
  SmallModel m;
  m.n_cluster = 3;
  // These are class 2's probabilities: 2 for the first category and 3 for the second, making 15
  // probabilities over 3 classes.
  m.probs.insert(m.probs.end(), {0.5, 0.5, 0.4, 0.4, 0.2});
  // The priors are column-major 3 × 3, so observation 0 has (0.2, 0.3, 0.5), matching pi[0] below.
  // The posterior is set equal to the prior.
  m.prior = {0.2, 0.5, 0.1, 0.3, 0.25, 0.6, 0.5, 0.25, 0.3};
  m.posterior = m.prior;
  // Feature 0 is all ones, and feature 1 takes the values 2, −1 and 0.5.
  m.features = {1.0, 1.0, 1.0, 2.0, -1.0, 0.5};
  m.prior_error.assign(3, -1.0);
  m.probs_error.assign(15, -1.0);
  auto calculator = Regress(m, 2);
  // There are 18 columns: 3 priors plus 15 probabilities.
  arma::Mat<double> jacobian(calculator->get_n_parameter(), 18,
                             arma::fill::zeros);
  calculator->CalcJacobian(jacobian);
  // d mean pi_i / d beta(k, f) = mean_n x(n, f) pi_k(n) ([i = k] - pi_i(n)).
  const double x[3][2] = {{1.0, 2.0}, {1.0, -1.0}, {1.0, 0.5}};
  const double pi[3][3] = {{0.2, 0.3, 0.5}, {0.5, 0.25, 0.25}, {0.1, 0.6, 0.3}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t k = 1; k < 3; ++k) {
      for (std::size_t f = 0; f < 2; ++f) {
        double mean = 0.0;
        for (std::size_t n = 0; n < 3; ++n) {
          // For example, with i = k = 1 and f = 0: (0.3 × 0.7 + 0.25 × 0.75 + 0.6 × 0.4) / 3 =
          // 0.6375 / 3 = 0.2125.
          mean += x[n][f] * pi[n][k] * ((i == k ? 1.0 : 0.0) - pi[n][i]) / 3.0;
        }
        // Coefficient rows run class-major with features inner, so beta(k, f) is row (k − 1) × 2 +
        // f. Columns 0 to 2 are the class priors.
        EXPECT_NEAR(jacobian((k - 1) * 2 + f, i), mean, 1e-15)
            << "class " << i << ", beta(" << k << ", " << f << ")";
      }
    }
  }
}

TEST(StandardErrorRegressCalc,
     CoefficientCovarianceIsSymmetricWithOneRowPerCoefficient) {
  // Enough observations for a full-rank score: the fixture repeated with
  // varied posteriors and a covariate.
  SmallModel m;
  const std::size_t n_data = 30;
  m.n_data = n_data;
  m.responses.clear();
  std::vector<double> posterior1(n_data), features1(n_data);
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t n = 0; n < n_data; ++n) {
      // Answers stay within 1 to counts[j], and the n / 7 term shifts the cycle every 7
      // observations.
      m.responses.push_back(
          static_cast<int>(1 + (n * (j + 2) + n / 7) % m.counts[j]));
    }
  }
  for (std::size_t n = 0; n < n_data; ++n) {
    // Since 7n mod 11 runs over 0 to 10, the class-1 posteriors range from 0.05 to 0.95 and are
    // never exactly 0 or 1.
    posterior1[n] = 0.05 + 0.9 * ((n * 7) % 11) / 10.0;
    features1[n] = static_cast<double>(n % 5) - 2.0;
  }
  m.posterior.assign(n_data, 0.0);
  // Class 0's posterior is the complement, so each row sums to 1; it is stored column-major with
  // class 0 first.
  for (std::size_t n = 0; n < n_data; ++n) m.posterior[n] = 1.0 - posterior1[n];
  m.posterior.insert(m.posterior.end(), posterior1.begin(), posterior1.end());
  m.prior.assign(n_data, 0.45);
  m.prior.insert(m.prior.end(), n_data, 0.55);
  m.features.assign(n_data, 1.0);
  m.features.insert(m.features.end(), features1.begin(), features1.end());
  auto calculator = Regress(m, 2);
  calculator->Calc();
  // With two classes and two features the coefficient covariance is 2 × 2. Entries 1 and 2 are its
  // off-diagonal and must be exactly equal, while entries 0 and 3 are its positive variances.
  ASSERT_EQ(m.regress_coeff_error.size(), 4u);
  EXPECT_EQ(m.regress_coeff_error[1], m.regress_coeff_error[2]);
  EXPECT_GT(m.regress_coeff_error[0], 0.0);
  EXPECT_GT(m.regress_coeff_error[3], 0.0);
  for (double error : m.probs_error) EXPECT_GE(error, 0.0);
}

struct Choice {
  std::size_t n_feature;
  bool use_smooth;
  const std::type_info& kind;
};

TEST(InitStandardError, ChoosesTheCalculatorByFeatureCountAndSmoothing) {
  // One feature gives the plain calculators and any other count, 0 included, gives the regression
  // ones. Smoothing picks the regularised variant of either.
  const std::vector<Choice> choices = {
      {1, false, typeid(StandardError)},
      {1, true, typeid(RegularisedError)},
      {2, false, typeid(StandardErrorRegress)},
      {3, true, typeid(RegularisedErrorRegress)},
      {0, false, typeid(StandardErrorRegress)},
  };
  for (const Choice& choice : choices) {
    SmallModel m;
    m.features.assign(m.n_data * choice.n_feature, 1.0);
    // The size is n_feature², which matches (n_feature × (n_cluster − 1))² only because the
    // fixture has two classes.
    std::vector<double> coeff(choice.n_feature * choice.n_feature);
    auto calculator = InitStandardError(
        choice.n_feature, choice.use_smooth, m.features, m.responses, m.probs,
        m.prior, m.posterior, m.n_data, choice.n_feature, m.n_outcomes(),
        m.n_cluster, m.prior_error, m.probs_error, coeff);
    // Binding through a reference makes typeid report the dynamic type of the object made, not
    // StandardError.
    const StandardError& made = *calculator;
    EXPECT_EQ(typeid(made), choice.kind)
        << choice.n_feature << " features, smooth " << choice.use_smooth;
  }
}

}  // namespace
}  // namespace quillon
