// R's entry to the standard errors of a fitted model: ErrorsRcpp takes the
// data bundle (host/data_bundle.h), the estimates and the options and runs
// CalcErrors, whichever the method; StandardErrorRcpp, the score errors
// with the arguments one by one, is an adapter over the same path.
#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/fit_errors.h"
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

quillon::ErrorOptions ReadErrorOptions(SEXP options) {
  quillon::host::CheckFields(options, "options", {"method", "smooth"});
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

}  // namespace

// The errors of a fit by options$method ("score", "observed", "sandwich" or
// "design", the last with data$psu and data$psu_stratum), with
// options$smooth at the smoothed probabilities; `estimates` holds probs,
// prior and, for the score method, posterior.
RcppExport SEXP _Quillon_ErrorsRcpp(SEXP dataSEXP, SEXP estimatesSEXP,
                                    SEXP optionsSEXP) {
  BEGIN_RCPP
  Rcpp::RNGScope rcpp_rngScope_gen;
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
