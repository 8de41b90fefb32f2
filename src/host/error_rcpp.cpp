// R's entry to the standard errors of a fitted model: ErrorsRcpp takes the
// data bundle (host/data_bundle.h), the estimates and the options and runs
// CalcErrors, whichever the method; StandardErrorRcpp, the score errors
// with the arguments one by one, is an adapter over the same path.
#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/fit_errors.h"
#include "error/mixed_derivatives.h"
#include "host/check.h"
#include "host/data_bundle.h"
#include "host/fit_options.h"
#include "host/vector_to_span.h"
#include "model/fit_inputs.h"
#include "model/n_outcomes.h"

namespace {

using quillon::host::CheckLength;
using quillon::host::Product;

void CheckMatrixShape(const char* name, R_xlen_t n_row, R_xlen_t n_col,
                      std::size_t expected_rows, std::size_t expected_cols,
                      const char* shape) {
  if (static_cast<std::size_t>(n_row) != expected_rows ||
      static_cast<std::size_t>(n_col) != expected_cols) {
    throw std::invalid_argument(
        std::string(name) + " must be an " + shape + " matrix (" +
        std::to_string(expected_rows) + " x " + std::to_string(expected_cols) +
        "), not " + std::to_string(n_row) + " x " + std::to_string(n_col));
  }
}

// The fitted model whose errors are asked for. The posterior is read by
// the score method alone (the observed information recomputes it from
// probs and prior, at the smoothed probabilities too); empty otherwise.
struct ErrorEstimates {
  Rcpp::NumericVector probs;
  Rcpp::NumericMatrix prior;
  Rcpp::NumericMatrix posterior;

  quillon::FitEstimates View() const {
    return quillon::FitEstimates{quillon::VectorToConstSpan(probs),
                                 quillon::VectorToConstSpan(prior),
                                 quillon::VectorToConstSpan(posterior)};
  }
};

// What the calculators would otherwise read out of bounds, or decompose
// unseen as NaN, is refused here, once for every entry; the data's own
// arrays are checked by whoever read them. A single class and a
// one-outcome category would stop inside the calculation too, with
// Armadillo's index messages; here they are refused by name first.
void CheckDimensions(const quillon::CategoryMajorData& data) {
  quillon::host::AsRDimension(data.n_data, "n_data");
  quillon::host::AsRDimension(data.n_cluster, "n_cluster");
  quillon::host::CheckAtLeast(data.n_data, 1, "n_data",
                              " (standard errors need observations)");
  quillon::host::CheckAtLeast(
      data.n_cluster, 2, "n_cluster",
      " (with one class there is no class prior to estimate, so no standard "
      "error)");
  quillon::host::CheckAtLeast(data.n_feature, 1, "n_feature",
                              " (the intercept column counts)");
  for (std::size_t j = 0; j < data.n_outcomes.size(); ++j) {
    if (data.n_outcomes[j] < 2) {
      throw std::invalid_argument(
          "n_outcomes must be at least 2 for every category: category " +
          std::to_string(j + 1) +
          " has a single outcome, whose probability has no free parameter");
    }
  }
  quillon::host::AsRDimension(
      Product({data.n_feature, data.n_cluster - 1}),
      "the size of regress_coeff_error, n_feature * (n_cluster - 1),");
}

void CheckModel(const quillon::CategoryMajorData& data,
                const ErrorEstimates& estimates, bool needs_posterior) {
  CheckDimensions(data);
  CheckLength("probs", static_cast<std::size_t>(estimates.probs.size()),
              Product({data.n_cluster, data.n_outcomes.sum()}),
              "n_cluster * sum(n_outcomes)");
  quillon::host::CheckFinite("probs",
                             quillon::VectorToConstSpan(estimates.probs));
  CheckMatrixShape("prior", estimates.prior.nrow(), estimates.prior.ncol(),
                   data.n_data, data.n_cluster, "n_data x n_cluster");
  quillon::host::CheckFinite("prior",
                             quillon::VectorToConstSpan(estimates.prior));
  if (needs_posterior) {
    CheckMatrixShape("posterior", estimates.posterior.nrow(),
                     estimates.posterior.ncol(), data.n_data, data.n_cluster,
                     "n_data x n_cluster");
    quillon::host::CheckFinite("posterior",
                               quillon::VectorToConstSpan(estimates.posterior));
  }
}

// The side of a square result, checked to fit R's dimensions.
int ResultSide(std::size_t side, const char* name) {
  quillon::host::AsRDimension(Product({side, side}), name);
  return static_cast<int>(side);
}

// Runs CalcErrors into new R arrays: list(share, probs, vcov, information,
// covariance, estimates), the errors of the priors and of the
// probabilities, the covariance of the prior parameters, the information
// and the covariance of all parameters (NULL for the score method), and
// the covariance of the estimates.
Rcpp::List CalcErrorList(const quillon::CategoryMajorData& data,
                         const ErrorEstimates& estimates,
                         const quillon::ErrorOptions& options,
                         const quillon::SamplingDesign& design) {
  const bool is_score = options.method == quillon::ErrorMethod::kScore;
  CheckModel(data, estimates, is_score);
  const std::size_t n_prior = data.n_feature * (data.n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(data.n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(data.n_cluster * data.n_outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior),
                                          static_cast<int>(n_prior));
  const int estimate_side = ResultSide(quillon::EstimateCount(data),
                                       "the size of the estimates' covariance");
  Rcpp::NumericMatrix estimate_covariance(estimate_side, estimate_side);
  Rcpp::RObject information;
  Rcpp::RObject covariance;
  quillon::InformationResults results{
      quillon::VectorToSpan(prior_error), quillon::VectorToSpan(probs_error),
      quillon::VectorToSpan(regress_coeff_error), {}, {},
      quillon::VectorToSpan(estimate_covariance)};
  if (!is_score) {
    const int side = ResultSide(quillon::ErrorParameterCount(data),
                                "the number of free parameters");
    Rcpp::NumericMatrix information_matrix(side, side);
    Rcpp::NumericMatrix covariance_matrix(side, side);
    results.information = quillon::VectorToSpan(information_matrix);
    results.covariance = quillon::VectorToSpan(covariance_matrix);
    information = information_matrix;
    covariance = covariance_matrix;
  }
  quillon::CalcErrors(data, estimates.View(), options, design, results);
  return Rcpp::List::create(
      Rcpp::Named("share") = prior_error, Rcpp::Named("probs") = probs_error,
      Rcpp::Named("vcov") = regress_coeff_error,
      Rcpp::Named("information") = information,
      Rcpp::Named("covariance") = covariance,
      Rcpp::Named("estimates") = estimate_covariance);
}

quillon::ErrorMethod ReadMethod(SEXP method) {
  const char* const names[] = {"score", "observed", "sandwich", "design"};
  const quillon::ErrorMethod methods[] = {
      quillon::ErrorMethod::kScore, quillon::ErrorMethod::kObserved,
      quillon::ErrorMethod::kSandwich, quillon::ErrorMethod::kDesign};
  if (TYPEOF(method) == STRSXP && Rf_xlength(method) == 1 &&
      STRING_ELT(method, 0) != NA_STRING) {
    const std::string name = CHAR(STRING_ELT(method, 0));
    for (std::size_t k = 0; k < 4; ++k) {
      if (name == names[k]) {
        return methods[k];
      }
    }
  }
  throw std::invalid_argument(
      "options$method must be one of \"score\", \"observed\", \"sandwich\" "
      "and \"design\"");
}

// options$kind: "categorical" (or NULL) or "mixed".
bool IsMixedKind(SEXP options) {
  quillon::host::CheckFields(options, "options", {"kind", "method", "smooth"});
  const SEXP kind = quillon::host::Field(options, "kind");
  if (Rf_isNull(kind)) {
    return false;
  }
  if (TYPEOF(kind) == STRSXP && Rf_xlength(kind) == 1 &&
      STRING_ELT(kind, 0) != NA_STRING) {
    const std::string name = CHAR(STRING_ELT(kind, 0));
    if (name == "categorical" || name == "mixed") {
      return name == "mixed";
    }
  }
  throw std::invalid_argument(
      "options$kind must be \"categorical\" or \"mixed\"");
}

quillon::ErrorOptions ReadErrorOptions(SEXP options) {
  quillon::ErrorOptions out;
  out.method = ReadMethod(quillon::host::Field(options, "method"));
  out.use_smooth = quillon::host::AsFlag(
      quillon::host::Field(options, "smooth"), "options$smooth");
  return out;
}

ErrorEstimates ReadErrorEstimates(SEXP estimates, bool needs_posterior) {
  quillon::host::CheckFields(estimates, "estimates",
                             {"probs", "prior", "posterior"});
  ErrorEstimates out{
      Rcpp::NumericVector(quillon::host::Field(estimates, "probs")),
      Rcpp::NumericMatrix(quillon::host::Field(estimates, "prior")),
      Rcpp::NumericMatrix()};
  const SEXP posterior = quillon::host::Field(estimates, "posterior");
  if (needs_posterior && Rf_isNull(posterior)) {
    throw std::invalid_argument(
        "estimates$posterior is missing: the score method reads it");
  }
  if (needs_posterior) {
    out.posterior = Rcpp::NumericMatrix(posterior);
  }
  return out;
}

// The mixed kind: the scores and observed information of a fit with
// continuous or count items (error/mixed_derivatives.h), in the
// parametrisation R lays out. Each array is checked here, once, by the name
// R gave it; the calculator trusts them.

// The dimensions of a matrix argument (a vector counts as one column; NULL
// as 0 x 0).
struct Shape {
  std::size_t n_row = 0;
  std::size_t n_col = 0;
};

Shape ShapeOf(SEXP x, const char* name, int type) {
  if (Rf_isNull(x)) {
    return Shape{};
  }
  if (TYPEOF(x) != type) {
    throw std::invalid_argument(std::string(name) + " must be " +
                                (type == INTSXP ? "an integer" : "a double") +
                                " matrix");
  }
  if (!Rf_isMatrix(x)) {
    return Shape{static_cast<std::size_t>(Rf_xlength(x)), 1};
  }
  return Shape{static_cast<std::size_t>(Rf_nrows(x)),
               static_cast<std::size_t>(Rf_ncols(x))};
}

void CheckShape(const char* name, const Shape& shape, std::size_t n_row,
                std::size_t n_col, const char* expected) {
  if (shape.n_row * shape.n_col == 0 && n_row * n_col == 0) {
    return;
  }
  CheckMatrixShape(name, static_cast<R_xlen_t>(shape.n_row),
                   static_cast<R_xlen_t>(shape.n_col), n_row, n_col, expected);
}

// 1-based positions in theta, each from 1 to n_parameter, as 0-based ones.
std::vector<int> ReadPositions(SEXP x, const char* name, std::size_t n_row,
                               std::size_t n_col, const char* expected,
                               std::size_t n_parameter) {
  CheckShape(name, ShapeOf(x, name, INTSXP), n_row, n_col, expected);
  std::vector<int> out(n_row * n_col);
  for (std::size_t e = 0; e < out.size(); ++e) {
    const int at = INTEGER(x)[e];
    if (at == NA_INTEGER || at < 1 ||
        static_cast<std::size_t>(at) > n_parameter) {
      throw std::invalid_argument(
          std::string(name) + " must hold positions in theta, from 1 to " +
          std::to_string(n_parameter) + ": entry " + std::to_string(e + 1) +
          " is " + (at == NA_INTEGER ? "NA" : std::to_string(at)));
    }
    out[e] = at - 1;
  }
  return out;
}

// An item block of data (`field`: "values" or "counts"), rows x items, NA
// or finite (counts also whole and non-negative); its number of items.
std::size_t ReadItemBlock(SEXP data, const char* field, std::size_t n_row,
                          bool is_count) {
  const std::string name = std::string("data$") + field;
  const SEXP x = quillon::host::Field(data, field);
  const Shape shape = ShapeOf(x, name.c_str(), REALSXP);
  if (shape.n_col == 0) {
    return 0;
  }
  CheckShape(name.c_str(), shape, n_row, shape.n_col,
             is_count ? "nrow(data$features) x the number of count items"
                      : "nrow(data$features) x the number of normal items");
  const double* v = REAL(x);
  for (R_xlen_t e = 0; e < Rf_xlength(x); ++e) {
    if (!quillon::host::IsItemValue(v[e], is_count)) {
      throw std::invalid_argument(
          name + " must hold " +
          (is_count ? "whole non-negative counts" : "finite numbers") +
          " or NA: entry " + std::to_string(e + 1) + " is " +
          std::to_string(v[e]));
    }
  }
  return shape.n_col;
}

Rcpp::List MixedDerivativeList(SEXP data, SEXP estimates) {
  using quillon::host::CheckFields;
  using quillon::host::Field;
  CheckFields(
      data, "data",
      {"responses", "n_answers", "values", "counts", "features", "weights"});
  CheckFields(estimates, "estimates",
              {"theta", "prior", "answers", "answer_values", "means", "spread",
               "covariance", "rates"});
  const SEXP theta_sexp = Field(estimates, "theta");
  if (TYPEOF(theta_sexp) != REALSXP || Rf_xlength(theta_sexp) == 0) {
    throw std::invalid_argument(
        "estimates$theta must be a non-empty double vector");
  }
  const std::size_t q = static_cast<std::size_t>(Rf_xlength(theta_sexp));
  const SEXP features = Field(data, "features");
  const Shape feature_shape = ShapeOf(features, "data$features", REALSXP);
  if (feature_shape.n_col == 0) {
    throw std::invalid_argument(
        "data$features must have a column at least (the intercept counts)");
  }
  const std::size_t n = feature_shape.n_row;
  quillon::host::CheckFinite(
      "data$features",
      quillon::Span<const double>(REAL(features), n * feature_shape.n_col));
  const SEXP weights = Field(data, "weights");
  if (!Rf_isNull(weights)) {
    CheckShape("data$weights", ShapeOf(weights, "data$weights", REALSXP), n, 1,
               "nrow(data$features) x 1");
  }
  quillon::host::CheckObservationWeights(
      "data$weights",
      Rf_isNull(weights) ? quillon::Span<const double>()
                         : quillon::Span<const double>(REAL(weights), n),
      n);

  const SEXP prior_sexp = Field(estimates, "prior");
  const Shape prior_shape = ShapeOf(prior_sexp, "estimates$prior", INTSXP);
  if (!Rf_isMatrix(prior_sexp) || prior_shape.n_row != feature_shape.n_col) {
    throw std::invalid_argument(
        "estimates$prior must be an integer matrix with a row per column of "
        "data$features and a column per class after the first");
  }
  quillon::MixedLayout layout;
  layout.n_row = n;
  layout.n_class = prior_shape.n_col + 1;
  layout.n_parameter = q;
  layout.n_feature = feature_shape.n_col;
  const std::size_t n_class = layout.n_class;
  const std::vector<int> prior =
      ReadPositions(prior_sexp, "estimates$prior", layout.n_feature, n_class - 1,
                    "ncol(data$features) x (nclass - 1)", q);

  // Categorical items.
  const SEXP responses = Field(data, "responses");
  const Shape response_shape = ShapeOf(responses, "data$responses", INTSXP);
  const SEXP n_answers_sexp = Field(data, "n_answers");
  const Shape answer_count_shape =
      ShapeOf(n_answers_sexp, "data$n_answers", INTSXP);
  const std::size_t n_item =
      answer_count_shape.n_row * answer_count_shape.n_col;
  CheckShape("data$responses", response_shape, n_item, n,
             "length(data$n_answers) x nrow(data$features)");
  std::size_t n_answer_total = 0;
  for (std::size_t j = 0; j < n_item; ++j) {
    const int m = INTEGER(n_answers_sexp)[j];
    if (m == NA_INTEGER || m < 1) {
      throw std::invalid_argument(
          "data$n_answers must be at least 1 for every item: item " +
          std::to_string(j + 1) + " has " +
          (m == NA_INTEGER ? std::string("NA") : std::to_string(m)));
    }
    n_answer_total += static_cast<std::size_t>(m);
    for (std::size_t i = 0; i < n; ++i) {
      const int code = INTEGER(responses)[j + n_item * i];
      if (code != NA_INTEGER && code > m) {
        throw std::invalid_argument(
            "data$responses must hold codes from 1 to data$n_answers (below 1 "
            "or NA missing): item " +
            std::to_string(j + 1) + ", row " + std::to_string(i + 1) + " has " +
            std::to_string(code));
      }
    }
  }
  const SEXP answers_sexp = Field(estimates, "answers");
  const SEXP answer_values = Field(estimates, "answer_values");
  const std::size_t n_answer_entry = Product({n_class, n_answer_total});
  CheckShape("estimates$answers",
             ShapeOf(answers_sexp, "estimates$answers", INTSXP), n_answer_entry,
             1, "nclass * sum(data$n_answers) x 1");
  CheckShape("estimates$answer_values",
             ShapeOf(answer_values, "estimates$answer_values", REALSXP),
             n_answer_entry, 1, "nclass * sum(data$n_answers) x 1");
  std::vector<int> answers(n_answer_entry);
  for (std::size_t e = 0, j = 0; j < n_item; ++j) {
    const std::size_t m = static_cast<std::size_t>(INTEGER(n_answers_sexp)[j]);
    for (std::size_t k = 0; k < n_class; ++k) {
      std::size_t n_reference = 0;
      std::size_t n_free = 0;
      for (std::size_t a = 0; a < m; ++a, ++e) {
        const int at = INTEGER(answers_sexp)[e];
        const double value = REAL(answer_values)[e];
        if (at == NA_INTEGER || at < -1 ||
            (at > 0 && static_cast<std::size_t>(at) > q)) {
          throw std::invalid_argument(
              "estimates$answers must hold -1 (held), 0 (the reference) or a "
              "position in theta: entry " +
              std::to_string(e + 1) + " is " +
              (at == NA_INTEGER ? std::string("NA") : std::to_string(at)));
        }
        // A probability at 1 may round a little above it.
        if (!(value >= 0.0 && value <= 1.0 + 1e-8)) {
          throw std::invalid_argument(
              "estimates$answer_values must hold probabilities: entry " +
              std::to_string(e + 1) + " is " + std::to_string(value));
        }
        n_reference += at == 0;
        n_free += at > 0;
        answers[e] = at > 0 ? at - 1
                            : (at == 0 ? quillon::kReferenceAnswer
                                       : quillon::kHeldAnswer);
      }
      if (!(n_reference == 0 && n_free == 0) &&
          !(n_reference == 1 && n_free > 0)) {
        throw std::invalid_argument(
            "estimates$answers must give item " + std::to_string(j + 1) +
            " in class " + std::to_string(k + 1) +
            " one reference answer and free answers beside it, or only held "
            "answers");
      }
    }
  }

  // Normal items.
  const SEXP values = Field(data, "values");
  const std::size_t p = ReadItemBlock(data, "values", n, false);
  layout.full_covariance = quillon::host::AsFlag(Field(estimates, "covariance"),
                                                 "estimates$covariance");
  const std::size_t n_spread =
      layout.full_covariance ? p + Product({p, p - (p > 0)}) / 2 : p;
  const std::vector<int> means =
      ReadPositions(Field(estimates, "means"), "estimates$means", n_class, p,
                    "nclass x ncol(data$values)", q);
  const std::vector<int> spread = ReadPositions(
      Field(estimates, "spread"), "estimates$spread", n_class, n_spread,
      layout.full_covariance
          ? "nclass x (p + p (p - 1) / 2), p = ncol(data$values),"
          : "nclass x ncol(data$values)",
      q);

  // Count items.
  const SEXP counts = Field(data, "counts");
  const std::size_t n_count = ReadItemBlock(data, "counts", n, true);
  const std::vector<int> rates =
      ReadPositions(Field(estimates, "rates"), "estimates$rates", n_class,
                    n_count, "nclass x ncol(data$counts)", q);

  layout.weights = quillon::Span<const double>(
      Rf_isNull(weights) ? nullptr : REAL(weights), Rf_isNull(weights) ? 0 : n);
  std::vector<double> unit_weights;
  if (Rf_isNull(weights)) {
    unit_weights.assign(n, 1.0);
    layout.weights = unit_weights;
  }
  layout.features =
      quillon::Span<const double>(REAL(features), n * layout.n_feature);
  layout.prior_index = prior;
  layout.n_item = n_item;
  layout.responses = quillon::Span<const int>(
      Rf_isNull(responses) ? nullptr : INTEGER(responses), n_item * n);
  layout.n_answers = quillon::Span<const int>(
      n_item > 0 ? INTEGER(n_answers_sexp) : nullptr, n_item);
  layout.answer_index = answers;
  layout.answer_value = quillon::Span<const double>(
      n_answer_entry > 0 ? REAL(answer_values) : nullptr, n_answer_entry);
  layout.n_value = p;
  layout.values =
      quillon::Span<const double>(p > 0 ? REAL(values) : nullptr, n * p);
  layout.mean_index = means;
  layout.spread_index = spread;
  layout.n_count = n_count;
  layout.counts = quillon::Span<const double>(
      n_count > 0 ? REAL(counts) : nullptr, n * n_count);
  layout.rate_index = rates;

  const int side = ResultSide(q, "the number of parameters");
  quillon::host::AsRDimension(Product({n, q}), "the size of the scores");
  Rcpp::NumericMatrix scores(static_cast<int>(n), side);
  Rcpp::NumericMatrix information(side, side);
  const quillon::MixedDerivatives calculator(layout);
  calculator.Calc(quillon::Span<const double>(REAL(theta_sexp), q),
                  quillon::VectorToSpan(scores),
                  quillon::VectorToSpan(information));
  return Rcpp::List::create(Rcpp::Named("scores") = scores,
                            Rcpp::Named("information") = information);
}

}  // namespace

// The errors of a fit by options$method ("score", "observed", "sandwich" or
// "design", the last with data$psu and data$psu_stratum), with
// options$smooth at the smoothed probabilities; `estimates` holds probs,
// prior and, for the score method, posterior.
//
// With options$kind = "mixed" (method and smooth then left out), the
// per-row scores and the observed information of a fit with continuous or
// count items at estimates$theta, list(scores, information): `data` holds
// responses (integer, items x rows, codes 1 to n_answers, below 1 or NA
// missing), n_answers, values (rows x normal items, NA missing), counts
// (rows x count items, NA missing), features (rows x features) and
// weights (positive, one a row; NULL for 1); `estimates` holds theta and
// its layout, 1-based positions in it: prior (features x (nclass - 1)),
// answers (item by item, class by class, answer by answer: a free
// answer's position, 0 the reference, -1 held) with answer_values (their
// probabilities), means (nclass x normal items), spread (the log
// variances, nclass x items, or with covariance = TRUE the logs of each
// class's Cholesky factor's diagonal and then its entries below, column by
// column, nclass x (p + p (p - 1) / 2)) and rates (nclass x count items).
// theta is taken as it is: a non-finite entry gives NaN, not an error.
RcppExport SEXP _Quillon_ErrorsRcpp(SEXP dataSEXP, SEXP estimatesSEXP,
                                    SEXP optionsSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  if (IsMixedKind(optionsSEXP)) {
    if (!Rf_isNull(quillon::host::Field(optionsSEXP, "method")) ||
        !Rf_isNull(quillon::host::Field(optionsSEXP, "smooth"))) {
      throw std::invalid_argument(
          "options$method and options$smooth are read only for categorical "
          "fits: with options$kind = \"mixed\" leave them out");
    }
    return MixedDerivativeList(dataSEXP, estimatesSEXP);
  }
  const quillon::ErrorOptions options = ReadErrorOptions(optionsSEXP);
  const quillon::host::DataBundle bundle =
      quillon::host::ReadDataBundle(dataSEXP);
  const bool is_design = options.method == quillon::ErrorMethod::kDesign;
  if (is_design != bundle.has_design()) {
    throw std::invalid_argument(
        is_design ? "options$method = \"design\" needs data$psu and "
                    "data$psu_stratum"
                  : "data$psu and data$psu_stratum are read only with "
                    "options$method = \"design\": leave them NULL otherwise");
  }
  const ErrorEstimates estimates = ReadErrorEstimates(
      estimatesSEXP, options.method == quillon::ErrorMethod::kScore);
  return CalcErrorList(
      bundle.CategoryMajor(static_cast<std::size_t>(estimates.prior.ncol())),
      estimates, options, bundle.Design());
  END_RCPP
}

// The score errors with the arguments one by one: features (n_data x
// n_feature, read only when n_feature is not 1), responses category-major
// (codes below 1 missing), probs, prior, posterior, the dimensions and
// use_smooth. Returns list(prior_error, probs_error, regress_coeff_error,
// estimate_covariance), unnamed.
RcppExport SEXP _Quillon_StandardErrorRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP posteriorSEXP, SEXP n_dataSEXP, SEXP n_featureSEXP,
    SEXP n_outcomesSEXP, SEXP n_clusterSEXP, SEXP use_smoothSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
  const Rcpp::NumericVector features(featuresSEXP);
  const Rcpp::IntegerMatrix responses(responsesSEXP);
  const ErrorEstimates estimates{Rcpp::NumericVector(probsSEXP),
                                 Rcpp::NumericMatrix(priorSEXP),
                                 Rcpp::NumericMatrix(posteriorSEXP)};
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(Rcpp::IntegerVector(n_outcomesSEXP));
  const quillon::NOutcomes n_outcomes(counts.data(), counts.size());
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  quillon::ErrorOptions options;
  options.method = quillon::ErrorMethod::kScore;
  options.use_smooth = Rcpp::as<bool>(use_smoothSEXP);

  const quillon::CategoryMajorData data =
      quillon::CategoryMajorData::Categorical(
          quillon::VectorToConstSpan(responses), n_outcomes, n_data, n_cluster)
          .with_features(quillon::VectorToConstSpan(features), n_feature);
  CheckDimensions(data);
  if (n_feature != 1) {
    CheckLength("features", static_cast<std::size_t>(features.size()),
                Product({n_data, n_feature}), "n_data * n_feature");
    quillon::host::CheckFinite("features",
                               quillon::VectorToConstSpan(features));
  }
  CheckMatrixShape("responses", responses.nrow(), responses.ncol(), n_data,
                   n_outcomes.size(), "n_data x length(n_outcomes)");
  quillon::host::CheckResponsesByCategory(
      "responses", quillon::VectorToConstSpan(responses), n_data, n_outcomes,
      quillon::host::Missing::kBelowOne);
  const Rcpp::List errors =
      CalcErrorList(data, estimates, options, quillon::SamplingDesign{});
  return Rcpp::List::create(errors["share"], errors["probs"], errors["vcov"],
                            errors["estimates"]);
  END_RCPP
}
