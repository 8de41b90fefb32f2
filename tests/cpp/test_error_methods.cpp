// CalcErrors, the one entry to the standard errors: each method against
// what it is said to compute, from matrices formed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "arma.h"
#include "error/fit_errors.h"
#include "error/observed_information.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace quillon {
namespace {

// Forty observations of two items (2 and 3 outcomes), two classes, no
// covariates, every seventh response missing, at parameters that are not a
// maximum (the formulas hold anywhere).
struct Model {
  std::vector<std::size_t> counts = {2, 3};
  std::size_t n_data = 40;
  std::size_t n_cluster = 2;
  std::vector<int> responses;
  std::vector<double> features = std::vector<double>(40, 1.0);
  std::vector<double> probs = {0.7, 0.3, 0.6, 0.3, 0.1,
                               0.2, 0.8, 0.1, 0.3, 0.6};
  std::vector<double> prior;
  std::vector<double> posterior;
  std::vector<double> weights;

  explicit Model(double weight) : weights(40, weight) {
    for (std::size_t j = 0; j < counts.size(); ++j) {
      for (std::size_t i = 0; i < n_data; ++i) {
        const std::size_t position = j * n_data + i;
        responses.push_back(position % 7 == 3
                                ? 0
                                : static_cast<int>((i * (j + 2) + i / 3) %
                                                   counts[j]) +
                                      1);
      }
    }
    for (std::size_t k = 0; k < n_cluster; ++k) {
      prior.insert(prior.end(), n_data, k == 0 ? 0.45 : 0.55);
    }
    const arma::Mat<double> fitted =
        ObservedInformation(Data(), Probs(), Prior()).get_posterior();
    posterior.assign(fitted.begin(), fitted.end());
  }
  NOutcomes n_outcomes() const {
    return NOutcomes(counts.data(), counts.size());
  }
  Span<const double> Probs() const { return {probs.data(), probs.size()}; }
  Span<const double> Prior() const { return {prior.data(), prior.size()}; }
  CategoryMajorData Data() const {
    return CategoryMajorData::Categorical(
               Span<const int>(responses.data(), responses.size()),
               n_outcomes(), n_data, n_cluster)
        .with_features(Span<const double>(features.data(), features.size()), 1)
        .with_weights(Span<const double>(weights.data(), weights.size()));
  }
};

struct Errors {
  std::vector<double> prior_error = std::vector<double>(2);
  std::vector<double> probs_error = std::vector<double>(10);
  std::vector<double> regress_coeff_error = std::vector<double>(1);
  std::vector<double> information;
  std::vector<double> covariance;
  std::vector<double> estimate_covariance = std::vector<double>(13 * 13);
};

Errors CalcFor(const Model& model, ErrorMethod method,
           const SamplingDesign& design = SamplingDesign{}) {
  const CategoryMajorData data = model.Data();
  const std::size_t n_parameter = ErrorParameterCount(data);
  Errors out;
  if (method != ErrorMethod::kScore) {
    out.information.assign(n_parameter * n_parameter, 0.0);
    out.covariance.assign(n_parameter * n_parameter, 0.0);
  }
  ErrorOptions options;
  options.method = method;
  CalcErrors(data,
             FitEstimates{model.Probs(), model.Prior(),
                          Span<const double>(model.posterior.data(),
                                             model.posterior.size())},
             options, design,
             InformationResults{
                 {out.prior_error.data(), out.prior_error.size()},
                 {out.probs_error.data(), out.probs_error.size()},
                 {out.regress_coeff_error.data(),
                  out.regress_coeff_error.size()},
                 {out.information.data(), out.information.size()},
                 {out.covariance.data(), out.covariance.size()},
                 {out.estimate_covariance.data(),
                  out.estimate_covariance.size()}});
  return out;
}

arma::Mat<double> Square(const std::vector<double>& x) {
  const auto side = static_cast<arma::uword>(std::sqrt(x.size()) + 0.5);
  return arma::Mat<double>(x.data(), side, side);
}

// The information's pseudo-inverse as the errors take it: eigenvalues
// below n_parameter epsilon times the largest, negative ones too (the
// parameters here are no maximum), are dropped.
arma::Mat<double> PseudoInverse(const arma::Mat<double>& information) {
  arma::Col<double> values;
  arma::Mat<double> vectors;
  arma::eig_sym(values, vectors, information);
  const double tolerance = static_cast<double>(information.n_rows) *
                           values.max() *
                           std::numeric_limits<double>::epsilon();
  arma::Mat<double> inverse(information.n_rows, information.n_cols,
                            arma::fill::zeros);
  for (arma::uword k = 0; k < values.n_elem; ++k) {
    if (values(k) > tolerance) {
      inverse += vectors.col(k) * vectors.col(k).t() / values(k);
    }
  }
  return inverse;
}

// Each observation its own sampling unit, all in one stratum.
struct OwnUnits {
  std::vector<int> psu;
  std::vector<int> psu_stratum;
  explicit OwnUnits(std::size_t n) : psu_stratum(n, 0) {
    for (std::size_t i = 0; i < n; ++i) psu.push_back(static_cast<int>(i));
  }
  SamplingDesign Design() const {
    return SamplingDesign{{psu.data(), psu.size()},
                          {psu_stratum.data(), psu_stratum.size()}};
  }
};

TEST(CalcErrors, SizesFollowTheData) {
  const Model model(1.0);
  // One prior log-ratio and (1 + 2) outcome log-ratios per class; two
  // shares, ten probabilities and the prior parameter.
  EXPECT_EQ(ErrorParameterCount(model.Data()), 7u);
  EXPECT_EQ(EstimateCount(model.Data()), 13u);
}

TEST(CalcErrors, ObservedIsTheInverseInformation) {
  const Model model(1.0);
  const Errors errors = CalcFor(model, ErrorMethod::kObserved);
  const arma::Mat<double> expected =
      PseudoInverse(Square(errors.information));
  EXPECT_LT(arma::abs(Square(errors.covariance) - expected).max(),
            1e-8 * arma::abs(expected).max());
}

// The middles formed here from the per-observation scores: sum_i w_i s_i
// s_i^T, and with every observation its own unit in one stratum n/(n - 1)
// sum_i (z_i - mean z)(z_i - mean z)^T, z_i = w_i s_i.
TEST(CalcErrors, SandwichesHoldTheirMiddles) {
  const Model model(1.5);
  const ObservedInformation calculator(model.Data(), model.Probs(),
                                       model.Prior());
  const arma::Mat<double> score = calculator.CalcScore();
  const double n = static_cast<double>(model.n_data);
  const arma::Mat<double> z = 1.5 * score;
  const arma::Mat<double> centred = z.each_row() - arma::mean(z, 0);
  const OwnUnits units(model.n_data);
  struct Case {
    ErrorMethod method;
    arma::Mat<double> middle;
    SamplingDesign design;
  };
  const std::vector<Case> cases = {
      {ErrorMethod::kSandwich, 1.5 * score.t() * score, SamplingDesign{}},
      {ErrorMethod::kDesign, n / (n - 1.0) * centred.t() * centred,
       units.Design()}};
  for (const Case& c : cases) {
    const Errors errors = CalcFor(model, c.method, c.design);
    const arma::Mat<double> inverse = PseudoInverse(Square(errors.information));
    const arma::Mat<double> expected = inverse * c.middle * inverse;
    EXPECT_LT(arma::abs(Square(errors.covariance) - expected).max(),
              1e-8 * arma::abs(expected).max())
        << static_cast<int>(c.method);
  }
}

// Doubling every weight doubles the information and the score outer
// product, so the errors of score, observed and sandwich shrink by
// sqrt(2); the design-based middle grows four-fold and its errors stay.
TEST(CalcErrors, DoubledWeightsScaleEachMethodAsItsFormula) {
  const OwnUnits units(40);
  struct Case {
    ErrorMethod method;
    double ratio;
  };
  for (const Case& c : {Case{ErrorMethod::kScore, 1.0 / std::sqrt(2.0)},
                        Case{ErrorMethod::kObserved, 1.0 / std::sqrt(2.0)},
                        Case{ErrorMethod::kSandwich, 1.0 / std::sqrt(2.0)},
                        Case{ErrorMethod::kDesign, 1.0}}) {
    const Errors once = CalcFor(Model(1.0), c.method, units.Design());
    const Errors twice = CalcFor(Model(2.0), c.method, units.Design());
    for (std::size_t p = 0; p < once.probs_error.size(); ++p) {
      EXPECT_NEAR(twice.probs_error[p], c.ratio * once.probs_error[p],
                  1e-10)
          << "method " << static_cast<int>(c.method) << ", probability " << p;
    }
  }
}

}  // namespace
}  // namespace quillon
