// Observation weights in the standard error calculators: whole-number
// weights give exactly the errors of the data with every row repeated as
// often, and the design-based middle of the sandwich against its formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arma.h"
#include "error/design_covariance.h"
#include "error/init_standard_error.h"
#include "error/observed_information.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace quillon {
namespace {

// n_feature counts the intercept, because MakeModel makes feature 0 all ones.
struct Case {
  std::string name;
  std::size_t n_feature;
  std::vector<std::size_t> counts;
  std::size_t n_cluster;
  std::size_t n_data;
  std::size_t n_missing_every;  // every this many-th response missing; 0 none
};

std::vector<Case> Cases() {
  return {
      // Several rows per parameter: the score outer product of fewer rows
      // is nearly singular, and its errors then agree only to its
      // condition number.
      {"basic", 1, {2, 3, 2}, 3, 31, 0},
      {"missing answers", 1, {3, 2, 2, 3}, 2, 32, 4},
      {"covariates", 3, {2, 3, 2}, 3, 33, 0},
      {"covariates and missing answers", 2, {2, 2, 3}, 2, 30, 5},
  };
}

// Whole-number weights 1 to 4, so that repeating rows is exact.
std::size_t Weight(std::size_t i) { return 1 + (i * 7 + 2) % 4; }

// Data and estimates at arbitrary (not fitted) parameters, every array
// column-major: what the calculators read.
struct Model {
  // c.n_data counts distinct observations, while n_data counts rows after repetition; the arrays
  // below are sized by n_data.
  Case c;
  std::size_t n_data;
  std::vector<double> features;  // n_data x n_feature
  std::vector<int> responses;    // n_data x n_category
  std::vector<double> probs;     // per class, per category
  std::vector<double> prior;     // n_data x n_cluster
  std::vector<double> weights;   // empty: unweighted

  NOutcomes n_outcomes() const {
    return NOutcomes(c.counts.data(), c.counts.size());
  }
  // This is the total number of outcomes over all categories, which is the length of one class's
  // stretch of probs.
  std::size_t sum() const {
    std::size_t n = 0;
    for (std::size_t l : c.counts) n += l;
    return n;
  }
  // This builds the calculators' view over this model's vectors. Empty weights give an empty span,
  // which is the unweighted case.
  CategoryMajorData Data() const {
    return CategoryMajorData::Categorical(
               Span<const int>(responses.data(), responses.size()),
               n_outcomes(), n_data, c.n_cluster)
        .with_features(Span<const double>(features.data(), features.size()),
                       c.n_feature)
        .with_weights(Span<const double>(weights.data(), weights.size()));
  }
};

// The model of case c, with observation i repeated `repeat(i)` times.
template <typename Repeat>
Model MakeModel(const Case& c, Repeat repeat) {
  // Copies of one observation sit next to each other, and rows keeps each copy's original index.
  // Everything below is computed from that index, so every copy of a row is identical.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < c.n_data; ++i) {
    for (std::size_t r = 0; r < repeat(i); ++r) rows.push_back(i);
  }
  Model m{c, rows.size(), {}, {}, {}, {}, {}};
  auto feature = [&](std::size_t i, std::size_t f) {
    // Feature 0 is the intercept, and the other features lie within ±1.5.
    return f == 0 ? 1.0 : std::sin(1.7 * static_cast<double>(i) + f) * 1.5;
  };
  for (std::size_t f = 0; f < c.n_feature; ++f) {
    for (std::size_t i : rows) m.features.push_back(feature(i, f));
  }
  for (std::size_t j = 0; j < c.counts.size(); ++j) {
    for (std::size_t i : rows) {
      // Missingness is keyed on the original cell, not the expanded row, so a missing answer stays
      // missing in every copy. For example, with every 4, category 0 of observation 3 (cell 3) is
      // missing.
      const std::size_t cell = j * c.n_data + i;
      // y ranges over 1 to counts[j], and 0 marks a missing answer.
      int y = static_cast<int>((i * (j + 2) + i / 3 + j) % c.counts[j]) + 1;
      if (c.n_missing_every > 0 && cell % c.n_missing_every == 3) y = 0;
      m.responses.push_back(y);
    }
  }
  std::size_t p = 0;
  // Each call advances p, so the values come in a fixed order: the coefficients first, then each
  // class's log-ratios category by category. The weighted and expanded models draw the same
  // sequence and therefore share all parameters.
  auto parameter = [&p]() { return 0.9 * std::cos(2.3 * p++ + 0.4); };
  std::vector<double> beta(c.n_feature * (c.n_cluster - 1));
  for (double& b : beta) b = parameter();
  for (std::size_t k = 0; k < c.n_cluster; ++k) {
    for (std::size_t l : c.counts) {
      // Outcome 0 is the reference with exp(0) = 1, so each category's probabilities form a
      // softmax that sums to 1.
      std::vector<double> e(l, 1.0);
      double total = 1.0;
      for (std::size_t o = 1; o < l; ++o) {
        e[o] = std::exp(parameter());
        total += e[o];
      }
      for (double v : e) m.probs.push_back(v / total);
    }
  }
  // The priors are column-major with one row per row of the expanded model.
  m.prior.assign(m.n_data * c.n_cluster, 0.0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double> eta(c.n_cluster, 0.0);
    double total = 0.0;
    for (std::size_t k = 0; k < c.n_cluster; ++k) {
      // The k > 0 condition keeps class 0's linear predictor at 0, making it the reference class.
      for (std::size_t f = 0; k > 0 && f < c.n_feature; ++f) {
        eta[k] += feature(rows[r], f) * beta[(k - 1) * c.n_feature + f];
      }
      total += std::exp(eta[k]);
    }
    for (std::size_t k = 0; k < c.n_cluster; ++k) {
      m.prior[k * m.n_data + r] = std::exp(eta[k]) / total;
    }
  }
  return m;
}

Model Weighted(const Case& c) {
  // Each observation appears once and carries Weight(i) as its weight.
  Model m = MakeModel(c, [](std::size_t) { return std::size_t{1}; });
  for (std::size_t i = 0; i < c.n_data; ++i) {
    m.weights.push_back(static_cast<double>(Weight(i)));
  }
  return m;
}

// Weight gives 3, 2, 1, 4 for i = 0 to 3 and then repeats. So the 31 rows of the basic case expand
// to 7 × 10 + 3 + 2 + 1 = 76.
Model Expanded(const Case& c) { return MakeModel(c, Weight); }

void ExpectNear(const arma::Mat<double>& actual,
                const arma::Mat<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.n_rows, expected.n_rows) << what;
  ASSERT_EQ(actual.n_cols, expected.n_cols) << what;
  for (arma::uword e = 0; e < expected.n_elem; ++e) {
    // The tolerance is 1e-10 × (1 + |expected|), which is absolute near zero and relative for
    // large entries. Elements are compared in column-major order.
    EXPECT_NEAR(actual(e), expected(e), 1e-10 * (1 + std::abs(expected(e))))
        << what << ", element " << e;
  }
}

struct Errors {
  std::vector<double> prior, probs, coeff, information, covariance;
  // All concatenates every output in a fixed order into one column, so a single comparison covers
  // them all; empty parts add nothing.
  arma::Mat<double> All() const {
    std::vector<double> all = prior;
    for (const auto* part : {&probs, &coeff, &information, &covariance}) {
      all.insert(all.end(), part->begin(), part->end());
    }
    return arma::Mat<double>(all);
  }
};

// The errors of the observed information with `middle` ("none", "score",
// "design" with each observation its own unit in one stratum, which the
// repeated rows cannot reproduce and so is compared elsewhere).
Errors InformationErrors(const Model& m, const std::string& middle,
                         bool smooth) {
  ObservedInformation calculator(m.Data(), m.probs, m.prior);
  if (smooth) calculator.Smooth();
  const std::size_t n_parameter = calculator.get_n_parameter();
  // There is one coefficient per feature for each non-reference class.
  const std::size_t n_prior = m.c.n_feature * (m.c.n_cluster - 1);
  Errors errors{std::vector<double>(m.c.n_cluster),
                std::vector<double>(m.c.n_cluster * m.sum()),
                std::vector<double>(n_prior * n_prior),
                std::vector<double>(n_parameter * n_parameter),
                std::vector<double>(n_parameter * n_parameter)};
  // The outer product is always formed but passed only for "score"; any other middle, "design"
  // among them, passes a null pointer.
  arma::Mat<double> outer = calculator.CalcScoreOuterProduct();
  calculator.Calc(middle == "score" ? &outer : nullptr,
                  InformationResults{errors.prior, errors.probs, errors.coeff,
                                     errors.information, errors.covariance});
  return errors;
}

TEST(WeightedErrors, InformationEqualsThatOfTheRowsRepeated) {
  for (const Case& c : Cases()) {
    for (bool smooth : {false, true}) {
      const Model weighted = Weighted(c);
      const Model expanded = Expanded(c);
      // This guards that some weight exceeds 1, so the comparisons below test more than identical
      // inputs.
      ASSERT_GT(expanded.n_data, weighted.n_data);
      ObservedInformation a(weighted.Data(), weighted.probs, weighted.prior);
      ObservedInformation b(expanded.Data(), expanded.probs, expanded.prior);
      if (smooth) {
        a.Smooth();
        b.Smooth();
      }
      const std::string what = c.name + (smooth ? ", smoothed" : "");
      ExpectNear(a.CalcInformation(), b.CalcInformation(),
                 what + ": information");
      ExpectNear(a.CalcScoreOuterProduct(), b.CalcScoreOuterProduct(),
                 what + ": score outer product");
      ExpectNear(a.CalcJacobian(), b.CalcJacobian(), what + ": Jacobian");
    }
  }
}

TEST(WeightedErrors, ObservedAndSandwichErrorsEqualThoseOfTheRowsRepeated) {
  for (const Case& c : Cases()) {
    for (const std::string middle : {"none", "score"}) {
      for (bool smooth : {false, true}) {
        ExpectNear(InformationErrors(Weighted(c), middle, smooth).All(),
                   InformationErrors(Expanded(c), middle, smooth).All(),
                   c.name + ", " + middle + (smooth ? ", smoothed" : ""));
      }
    }
  }
}

TEST(WeightedErrors, ScoreErrorsEqualThoseOfTheRowsRepeated) {
  for (const Case& c : Cases()) {
    for (bool smooth : {false, true}) {
      auto errors = [&](const Model& m) {
        // The posterior at these parameters, as the fit would hand it over.
        const arma::Mat<double> posterior =
            ObservedInformation(m.Data(), m.probs, m.prior).get_posterior();
        const std::size_t n_prior = m.c.n_feature * (m.c.n_cluster - 1);
        // Information and covariance stay empty, since ErrorResults takes only the prior,
        // probability and coefficient outputs.
        Errors out{std::vector<double>(m.c.n_cluster),
                   std::vector<double>(m.c.n_cluster * m.sum()),
                   std::vector<double>(n_prior * n_prior),
                   {},
                   {}};
        InitStandardError(m.Data(),
                          FitEstimates{m.probs, m.prior,
                                       VectorToConstSpan(posterior)},
                          ErrorResults{out.prior, out.probs, out.coeff}, smooth)
            ->Calc();
        return out.All();
      };
      ExpectNear(errors(Weighted(c)), errors(Expanded(c)),
                 c.name + (smooth ? ", smoothed" : ""));
    }
  }
}

TEST(WeightedErrors, UnitWeightsChangeNothing) {
  for (const Case& c : Cases()) {
    Model weighted = Weighted(c);
    // Setting every weight to 1 must give exactly the results of no weights at all, hence the zero
    // tolerance below.
    std::fill(weighted.weights.begin(), weighted.weights.end(), 1.0);
    Model plain = weighted;
    plain.weights.clear();
    for (const std::string middle : {"none", "score"}) {
      const arma::Mat<double> a = InformationErrors(weighted, middle, false).All();
      const arma::Mat<double> b = InformationErrors(plain, middle, false).All();
      EXPECT_TRUE(arma::approx_equal(a, b, "absdiff", 0.0)) << c.name;
    }
  }
}

// B written out as a double loop over the pairs of units in every stratum.
arma::Mat<double> DesignCovarianceByFormula(const arma::Mat<double>& score,
                                            const arma::Col<double>& weights,
                                            const std::vector<int>& psu,
                                            const std::vector<int>& stratum) {
  // stratum has one entry per unit and psu one entry per row, so a unit without rows still counts
  // in its stratum with a zero total.
  const std::size_t n_psu = stratum.size();
  std::vector<arma::Row<double>> total(
      n_psu, arma::Row<double>(score.n_cols, arma::fill::zeros));
  for (arma::uword i = 0; i < score.n_rows; ++i) {
    // Each unit's total is its weighted score sum, Σ w_i s_i over its rows.
    total[static_cast<std::size_t>(psu[i])] += weights(i) * score.row(i);
  }
  arma::Mat<double> b(score.n_cols, score.n_cols, arma::fill::zeros);
  for (std::size_t j = 0; j < n_psu; ++j) {
    arma::Row<double> mean(score.n_cols, arma::fill::zeros);
    double n = 0.0;
    for (std::size_t l = 0; l < n_psu; ++l) {
      if (stratum[l] == stratum[j]) {
        mean += total[l];
        n += 1.0;
      }
    }
    mean /= n;
    const arma::Row<double> d = total[j] - mean;
    // Here n counts the units in unit j's stratum. Each unit adds the outer product of its
    // deviation from the stratum mean, scaled by n / (n − 1).
    b += n / (n - 1.0) * d.t() * d;
  }
  return b;
}

TEST(DesignCovariance, FollowsTheWithReplacementFormula) {
  const arma::Mat<double> score = {{0.3, -1.2},  {1.1, 0.4},  {-0.7, 0.9},
                                   {0.2, 0.5},   {-1.5, -0.3}, {0.8, 1.7},
                                   {0.05, -0.6}, {1.3, 0.1}};
  const arma::Col<double> weights = {1.5, 0.7, 2.0, 1.0, 3.2, 0.4, 1.1, 2.5};
  struct DesignCase {
    std::string name;
    std::vector<int> psu;
    std::vector<int> stratum;
  };
  // Strata are listed per unit, not per row. In the fourth design unit 4 has no rows, while in the
  // third unit 4 holds only row 7.
  const std::vector<DesignCase> designs = {
      {"each row a unit, one stratum", {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"clusters, one stratum", {0, 0, 1, 1, 1, 2, 3, 3}, {0, 0, 0, 0}},
      {"clusters in two strata", {0, 0, 1, 1, 2, 2, 3, 4}, {0, 0, 1, 1, 1}},
      {"a unit of weight-0 rows only", {0, 0, 1, 1, 2, 2, 3, 3},
       {0, 0, 1, 1, 1}},
  };
  for (const DesignCase& d : designs) {
    ExpectNear(DesignCovariance(score, weights,
                                SamplingDesign{d.psu, d.stratum}),
               DesignCovarianceByFormula(score, weights, d.psu, d.stratum),
               d.name);
  }
}

TEST(DesignCovariance, TwoUnitsByHand) {
  // Units totals z1 = 2 * 1.5 = 3, z2 = 0 (no rows): mean 1.5, and
  // B = 2 / 1 * (1.5^2 + 1.5^2) = 9.
  const arma::Mat<double> score(1, 1, arma::fill::value(1.5));
  const arma::Col<double> weights = {2.0};
  const std::vector<int> psu = {0};
  const std::vector<int> stratum = {0, 0};
  const arma::Mat<double> b =
      DesignCovariance(score, weights, SamplingDesign{psu, stratum});
  EXPECT_DOUBLE_EQ(b(0, 0), 9.0);
}

TEST(DesignCovariance, AStratumWithOneUnitIsRefused) {
  const arma::Mat<double> score = arma::Col<double>{1.0, 2.0, 3.0};
  const arma::Col<double> weights = {1.0, 1.0, 1.0};
  const std::vector<int> psu = {0, 1, 2};
  // Unit 2 is alone in stratum 1, where n / (n − 1) has no value, so the call must throw instead.
  const std::vector<int> stratum = {0, 0, 1};
  EXPECT_THROW(DesignCovariance(score, weights, SamplingDesign{psu, stratum}),
               std::invalid_argument);
}

TEST(DesignCovariance, AsTheMiddleOfTheInformationSandwich) {
  // Every row its own unit in one stratum: B = n / (n - 1) times the
  // centred outer product of the weighted scores w_i s_i.
  const Model m = Weighted(Cases()[2]);
  ObservedInformation calculator(m.Data(), m.probs, m.prior);
  std::vector<int> psu(m.n_data);
  for (std::size_t i = 0; i < m.n_data; ++i) psu[i] = static_cast<int>(i);
  const std::vector<int> stratum(m.n_data, 0);
  arma::Mat<double> weighted = calculator.CalcScore();
  // This scales row i by w_i, giving the unit totals of this design.
  weighted.each_col() %= arma::Col<double>(m.weights);
  const arma::Mat<double> centred =
      weighted.each_row() - arma::mean(weighted, 0);
  const double n = static_cast<double>(m.n_data);
  ExpectNear(calculator.CalcDesignCovariance(SamplingDesign{psu, stratum}),
             n / (n - 1) * centred.t() * centred, "design middle");
}

// The sums by class pair and item pair against the plain sums over rows:
// sum_i w_i s_i s_i^T of the score rows, and the design-based middle of
// units holding several rows, visited out of order, in three strata, one
// unit left without rows.
TEST(ObservedInformation, SumsOverItemPairsEqualThoseOverRows) {
  for (const Case& c : Cases()) {
    for (bool weighted : {false, true}) {
      const Model m = weighted ? Weighted(c) : Expanded(c);
      const ObservedInformation calculator(m.Data(), m.probs, m.prior);
      const arma::Mat<double> score = calculator.CalcScore();
      // Unweighted models get unit weights so that both sums use one formula.
      const arma::Col<double> w =
          m.weights.empty() ? arma::Col<double>(score.n_rows, arma::fill::ones)
                            : arma::Col<double>(m.weights);
      arma::Mat<double> scaled = score;
      scaled.each_col() %= w;
      const std::string what = c.name + (weighted ? ", weighted" : "");
      // score.t() * scaled is Σ w_i s_i s_iᵀ.
      ExpectNear(calculator.CalcScoreOuterProduct(), score.t() * scaled,
                 what + ": score outer product");
      const int n_psu = 10;
      std::vector<int> psu(m.n_data);
      for (std::size_t i = 0; i < m.n_data; ++i) {
        // psu = 7i mod 9 places rows in units 0 to 8 out of order. Because 7 and 9 share no
        // factor, all nine units get rows once there are at least 9 rows, and unit 9 gets none.
        psu[i] = static_cast<int>((i * 7) % (n_psu - 1));
      }
      // Units 0, 3 and 6 form stratum 0; units 1, 4 and 7 form stratum 1; and units 2, 5, 8 and 9
      // form stratum 2. Every stratum therefore has at least three units, and the rowless unit 9
      // sits in stratum 2.
      const std::vector<int> stratum{0, 1, 2, 0, 1, 2, 0, 1, 2, 2};
      const SamplingDesign design{psu, stratum};
      ExpectNear(calculator.CalcDesignCovariance(design),
                 DesignCovariance(score, w, design), what + ": design middle");
    }
  }
}

}  // namespace
}  // namespace quillon
