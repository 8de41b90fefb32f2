// R's entry to the standard errors of a fitted model: checks, the choice of
// calculator, and the result arrays; from the score outer product
// (StandardErrorRcpp) or from the observed information
// (ObservedInformationRcpp).
#include <Rcpp.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/init_standard_error.h"
#include "error/observed_information.h"
#include "host/check.h"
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

// Everything the calculators would otherwise read out of bounds, or decompose
// unseen as NaN, is refused here. A single class and a one-outcome category
// would stop inside the calculation too, with Armadillo's index messages;
// here they are refused by name first.
void CheckStandardErrorArguments(const Rcpp::NumericVector& features,
                                 const Rcpp::IntegerMatrix& responses,
                                 const Rcpp::NumericVector& probs,
                                 const Rcpp::NumericMatrix& prior,
                                 std::size_t n_data, std::size_t n_feature,
                                 const quillon::NOutcomes& n_outcomes,
                                 std::size_t n_cluster) {
  quillon::host::AsRDimension(n_data, "n_data");
  quillon::host::AsRDimension(n_cluster, "n_cluster");
  quillon::host::CheckAtLeast(n_data, 1, "n_data",
                              " (standard errors need observations)");
  quillon::host::CheckAtLeast(
      n_cluster, 2, "n_cluster",
      " (with one class there is no class prior to estimate, so no standard "
      "error)");
  quillon::host::CheckAtLeast(n_feature, 1, "n_feature",
                              " (the intercept column counts)");
  for (std::size_t j = 0; j < n_outcomes.size(); ++j) {
    if (n_outcomes[j] < 2) {
      throw std::invalid_argument(
          "n_outcomes must be at least 2 for every category: category " +
          std::to_string(j + 1) +
          " has a single outcome, whose probability has no free parameter");
    }
  }
  quillon::host::AsRDimension(
      Product({n_feature, n_cluster - 1}),
      "the size of regress_coeff_error, n_feature * (n_cluster - 1),");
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
  CheckLength("probs", static_cast<std::size_t>(probs.size()),
              Product({n_cluster, n_outcomes.sum()}),
              "n_cluster * sum(n_outcomes)");
  quillon::host::CheckFinite("probs", quillon::VectorToConstSpan(probs));
  CheckMatrixShape("prior", prior.nrow(), prior.ncol(), n_data, n_cluster,
                   "n_data x n_cluster");
  quillon::host::CheckFinite("prior", quillon::VectorToConstSpan(prior));
}

void CheckPosterior(const Rcpp::NumericMatrix& posterior, std::size_t n_data,
                    std::size_t n_cluster) {
  CheckMatrixShape("posterior", posterior.nrow(), posterior.ncol(), n_data,
                   n_cluster, "n_data x n_cluster");
  quillon::host::CheckFinite("posterior",
                             quillon::VectorToConstSpan(posterior));
}

}  // namespace

Rcpp::List StandardErrorRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior,
    Rcpp::NumericMatrix posterior, std::size_t n_data, std::size_t n_feature,
    Rcpp::IntegerVector n_outcomes, std::size_t n_cluster, bool use_smooth) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);
  CheckPosterior(posterior, n_data, n_cluster);

  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));

  std::unique_ptr<quillon::StandardError> calculator =
      quillon::InitStandardError(
          quillon::UnweightedFitData(features, responses, outcomes, n_data,
                                     n_feature, n_cluster),
          quillon::FitEstimates{quillon::VectorToConstSpan(probs),
                                quillon::VectorToConstSpan(prior),
                                quillon::VectorToConstSpan(posterior)},
          quillon::ErrorResults{quillon::VectorToSpan(prior_error),
                                quillon::VectorToSpan(probs_error),
                                quillon::VectorToSpan(regress_coeff_error)},
          use_smooth);
  calculator->Calc();

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  return result;
}

RcppExport SEXP _Quillon_StandardErrorRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP posteriorSEXP, SEXP n_dataSEXP, SEXP n_featureSEXP,
    SEXP n_outcomesSEXP, SEXP n_clusterSEXP, SEXP use_smoothSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type posterior(
      posteriorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  rcpp_result_gen = Rcpp::wrap(
      StandardErrorRcpp(features, responses, probs, prior, posterior, n_data,
                        n_feature, n_outcomes, n_cluster, use_smooth));
  return rcpp_result_gen;
  END_RCPP
}

// The posterior is not an argument: the observed information recomputes it
// from probs and prior, at the smoothed probabilities too.
Rcpp::List ObservedInformationRcpp(
    Rcpp::NumericVector features, Rcpp::IntegerMatrix responses,
    Rcpp::NumericVector probs, Rcpp::NumericMatrix prior, std::size_t n_data,
    std::size_t n_feature, Rcpp::IntegerVector n_outcomes,
    std::size_t n_cluster, bool use_smooth, bool use_sandwich) {
  const std::vector<std::size_t> counts =
      quillon::host::ReadNOutcomes(n_outcomes);
  const quillon::NOutcomes outcomes(counts.data(), counts.size());
  CheckStandardErrorArguments(features, responses, probs, prior, n_data,
                              n_feature, outcomes, n_cluster);

  const quillon::FitData data = quillon::UnweightedFitData(
      features, responses, outcomes, n_data, n_feature, n_cluster);
  quillon::ObservedInformation calculator(
      data, quillon::VectorToConstSpan(probs),
      quillon::VectorToConstSpan(prior));
  const std::size_t n_parameter = calculator.get_n_parameter();
  quillon::host::AsRDimension(n_parameter,
                              "the number of free parameters");
  const std::size_t n_prior_parameter = n_feature * (n_cluster - 1);
  Rcpp::NumericVector prior_error(static_cast<R_xlen_t>(n_cluster));
  Rcpp::NumericVector probs_error(
      static_cast<R_xlen_t>(n_cluster * outcomes.sum()));
  Rcpp::NumericMatrix regress_coeff_error(static_cast<int>(n_prior_parameter),
                                          static_cast<int>(n_prior_parameter));
  Rcpp::NumericMatrix information(static_cast<int>(n_parameter),
                                  static_cast<int>(n_parameter));
  if (use_smooth) {
    calculator.Smooth();
  }
  calculator.Calc(use_sandwich, quillon::VectorToSpan(prior_error),
                  quillon::VectorToSpan(probs_error),
                  quillon::VectorToSpan(regress_coeff_error),
                  quillon::VectorToSpan(information));

  Rcpp::List result;
  result.push_back(prior_error);
  result.push_back(probs_error);
  result.push_back(regress_coeff_error);
  result.push_back(information);
  return result;
}

RcppExport SEXP _Quillon_ObservedInformationRcpp(
    SEXP featuresSEXP, SEXP responsesSEXP, SEXP probsSEXP, SEXP priorSEXP,
    SEXP n_dataSEXP, SEXP n_featureSEXP, SEXP n_outcomesSEXP,
    SEXP n_clusterSEXP, SEXP use_smoothSEXP, SEXP use_sandwichSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type features(
      featuresSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type responses(
      responsesSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type probs(probsSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type prior(priorSEXP);
  const std::size_t n_data = quillon::host::AsCount(n_dataSEXP, "n_data");
  const std::size_t n_feature =
      quillon::host::AsCount(n_featureSEXP, "n_feature");
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type n_outcomes(
      n_outcomesSEXP);
  const std::size_t n_cluster =
      quillon::host::AsCount(n_clusterSEXP, "n_cluster");
  Rcpp::traits::input_parameter<bool>::type use_smooth(use_smoothSEXP);
  Rcpp::traits::input_parameter<bool>::type use_sandwich(use_sandwichSEXP);
  rcpp_result_gen = Rcpp::wrap(ObservedInformationRcpp(
      features, responses, probs, prior, n_data, n_feature, n_outcomes,
      n_cluster, use_smooth, use_sandwich));
  return rcpp_result_gen;
  END_RCPP
}
